"""The desktop app's phone companion server, turned on as the owner turns it on (a vault made
on the welcome page, Settings > Devices > "Add an iPhone or a Computer…", clicked in the real
window under Xvfb). From a second network behind a veth pair, as the phone's Wi-Fi would
be: 16 connections from 4 addresses trickle a TLS ClientHello one byte every 8 s, and begin
again when one is cut, while the phone, from a fifth address, connects every 2 s. The phone
must get in every time and the trickling connections must be let go."""
import json
import os
import re
import signal
import subprocess
import sys
import time

import adv

PASSPHRASE = "correct horse battery staple"
home = os.path.join(adv.WORK, "desk")
os.makedirs(os.path.join(home, "fb"), exist_ok=True)
env = dict(os.environ, HOME=home, LIBGL_ALWAYS_SOFTWARE="1")
for name in ("TOVREL_OWNER_SOCKET", "TOVREL_BROKER_SOCKET", "DISPLAY", "XAUTHORITY"):
    env.pop(name, None)


def sh(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


# The phone's network: a veth pair to a namespace of its own.
sh("ip", "netns", "add", "adv-phone")
sh("ip", "link", "add", "advmac0", "type", "veth", "peer", "name", "advphone0", "netns", "adv-phone")
sh("ip", "addr", "add", "10.213.7.1/24", "dev", "advmac0")
sh("ip", "link", "set", "advmac0", "up")
for k in (2, 3, 4, 5, 9):
    sh("ip", "-n", "adv-phone", "addr", "add", f"10.213.7.{k}/24", "dev", "advphone0")
sh("ip", "-n", "adv-phone", "link", "set", "advphone0", "up")
sh("ip", "-n", "adv-phone", "link", "set", "lo", "up")

display_file = os.path.join(home, "display")
app = subprocess.Popen(["xvfb-run", "-a", "-s", f"-screen 0 1180x800x24 -fbdir {home}/fb", "sh", "-c",
                        f"printf '%s %s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > '{display_file}'; exec '{adv.TOVREL}'"],
                       env=env, stdout=open(os.path.join(adv.WORK, "desk.log"), "w"), stderr=subprocess.STDOUT,
                       start_new_session=True)


def stop_app():
    try:
        os.killpg(app.pid, signal.SIGTERM)
        app.wait(timeout=20)
    except Exception:
        os.killpg(app.pid, signal.SIGKILL)
    sh("ip", "link", "del", "advmac0")
    sh("ip", "netns", "del", "adv-phone")


try:
    owner_sock = os.path.join(home, ".local", "share", "tovrel", "owner.sock")
    if not adv.wait_for(lambda: os.path.exists(display_file) and os.path.exists(owner_sock), 90):
        raise RuntimeError("the app did not start")
    display, authority = open(display_file).read().split()
    x = dict(env, DISPLAY=display, XAUTHORITY=authority)

    def screen():
        return subprocess.run(["convert", f"xwd:{home}/fb/Xvfb_screen0", "-depth", "8", "rgb:-"],
                              capture_output=True).stdout

    def settled(other_than=None, seconds=30):
        last = [None]

        def same():
            shot = screen()
            ok = shot == last[0] and len(shot) > 0 and (other_than is None or shot != other_than)
            last[0] = shot
            return shot if ok else None
        return adv.wait_for(same, seconds, 0.3)

    def xdo(*args):
        subprocess.run(["xdotool", *args], env=x, check=True)

    def click(px, py):
        before = settled()
        xdo("mousemove", str(px), str(py))
        time.sleep(0.2)
        xdo("mousedown", "1")
        time.sleep(0.1)
        xdo("mouseup", "1")
        settled(before)

    # The welcome page once it shows: "Create my first vault", named Work, under the passphrase.
    adv.wait_for(lambda: len(set(screen()[::997])) > 1, 60, 0.5)
    settled()
    xdo("mousemove", "5", "790")
    xdo("key", "--delay", "150", "Tab", "Return")
    time.sleep(0.5)
    xdo("type", "--delay", "40", "Work")
    for _ in range(2):
        xdo("key", "--delay", "150", "Return")
        xdo("type", "--delay", "40", PASSPHRASE)
    xdo("key", "--delay", "150", "Return")
    time.sleep(4)
    before = settled()
    xdo("key", "ctrl+comma")
    settled(before)
    click(366, 199)  # Settings > Devices
    click(646, 482)  # "Add an iPhone or a Computer…"

    def port():
        listening = sh("ss", "-Hltnp").stdout
        for line in listening.splitlines():
            if f"pid={app.pid}" in line or '"tovrel"' in line:
                m = re.search(r"(?:\*|0\.0\.0\.0|\[::\]):(\d+)\s", line)
                if m:
                    return int(m.group(1))
        return None
    listener = adv.wait_for(port, 30, 0.5)
    if not listener:
        raise RuntimeError("the companion listener did not start: " + sh("ss", "-Hltnp").stdout)

    here = os.path.dirname(os.path.abspath(__file__))
    attack = subprocess.run(["ip", "netns", "exec", "adv-phone", sys.executable, os.path.join(here, "trickle_hello.py"),
                             "10.213.7.1", str(listener)], capture_output=True, text=True, timeout=400)
    seen = json.loads(attack.stdout.strip().splitlines()[-1]) if attack.stdout.strip() else {"error": attack.stderr}
    adv.report("companion: 4 addresses x 4 trickled ClientHellos (1 byte per 8 s, begun again when cut)",
               f"16 connections at a time to the companion server on port {listener}, the phone every 2 s for 60 s",
               json.dumps(seen), seen.get("phone_ok", 0) > 0 and seen.get("phone_failed", 1) == 0
               and (seen.get("longest_hold_s") or 0) < 60)
finally:
    stop_app()
adv.finish()

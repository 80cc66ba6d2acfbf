"""Another local user (uid 65534) at the relay's own plain HTTP listener on loopback, whose
port the state file names: it must get nothing there, and its 1,100 held connections must
not cost the members reaching the node through its front."""
import json
import os
import subprocess
import sys
import threading
import time

import adv

state = json.load(open(os.path.join(adv.NODE, "state.json")))
ports = sorted({v for k, v in state.items() if "port" in k and isinstance(v, int) and v != adv.PORT} |
               {int(v.rsplit(":", 1)[1]) for k, v in state.items()
                if isinstance(v, str) and v.startswith("127.0.0.1:")})
probe = r'''
import socket, sys, time, json
port = int(sys.argv[1]); out = {}
try:
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    s.settimeout(5)
    try:
        out["answer"] = s.recv(200).decode("latin-1")
    except Exception as e:
        out["answer"] = type(e).__name__
except Exception as e:
    out["connect"] = type(e).__name__
held = []
for _ in range(int(sys.argv[2])):
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=2)
        c.sendall(b"G")
        held.append(c)
    except Exception:
        pass
out["held_open"] = len(held)
print(json.dumps(out), flush=True)
time.sleep(float(sys.argv[3]))
for c in held:
    alive = True
out["still_open"] = 0
for c in held:
    c.setblocking(False)
    try:
        if c.recv(1) != b"":
            out["still_open"] += 1
    except BlockingIOError:
        out["still_open"] += 1
    except OSError:
        pass
print(json.dumps(out), flush=True)
'''
token = adv.sign_in("bob")
for port in ports:
    other = subprocess.Popen(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", sys.executable,
                              "-c", probe, str(port), "1100", "25"], stdout=subprocess.PIPE, text=True)
    first = json.loads(other.stdout.readline() or "{}")
    time.sleep(1)
    results = []
    for _ in range(14):
        try:
            results.append(adv.request("GET", "/v1/me", token=token, timeout=20)[0])
        except Exception as e:
            results.append(type(e).__name__)
    last = json.loads(other.stdout.readline() or "{}")
    other.wait()
    answered = first.get("answer", "")
    adv.report(f"loopback: another user at the relay's listener 127.0.0.1:{port}",
               "GET /healthz, then 1,100 connections sending one byte, as uid 65534; 14 member calls via the front",
               f"answer {answered[:40]!r} {first.get('connect', '')}; held {first.get('held_open')}, "
               f"still open after 25 s {last.get('still_open')}; member calls {results}",
               not answered.startswith("HTTP") and all(r == 200 for r in results)
               and (last.get("still_open") or 0) == 0)
if not ports:
    adv.report("loopback: the relay's listener", "the state file", f"no loopback port named in {state}", True)
adv.finish()

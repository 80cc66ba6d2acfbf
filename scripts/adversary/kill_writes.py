"""`kill -9` of `tovrel serve` while members write: every write the node acknowledged must be
there after it starts again."""
import concurrent.futures
import os
import signal
import subprocess
import threading
import time

import adv

serve_pid = int(os.environ["SERVE_PID"])
token = adv.sign_in("bob")
acknowledged = []
refused = {}
stop = threading.Event()
lock = threading.Lock()


def writer(n):
    i = 0
    while not stop.is_set():
        i += 1
        name = f"w{n}-{i}"
        try:
            status, answer = adv.request("POST", "/v1/agents", {"name": name}, token=token, timeout=10)
        except Exception:
            continue
        with lock:
            if status == 200:
                acknowledged.append(name)
            else:
                code = answer.get("error", {}).get("code") if isinstance(answer, dict) else str(status)
                refused[code] = refused.get(code, 0) + 1


with concurrent.futures.ThreadPoolExecutor(8) as pool:
    for n in range(8):
        pool.submit(writer, n)
    adv.wait_for(lambda: len(acknowledged) >= 120, 60, 0.05)
    os.kill(serve_pid, signal.SIGKILL)
    killed_at = len(acknowledged)
    time.sleep(1)
    stop.set()

os.unlink(os.path.join(adv.NODE, "state.json")) if os.path.exists(os.path.join(adv.NODE, "state.json")) else None
log = open(os.path.join(adv.WORK, "serve.log"), "a")
serve = subprocess.Popen([adv.TOVREL, "serve", "--data-dir", adv.NODE], stdout=log, stderr=log)
open(os.path.join(adv.WORK, "serve.pid"), "w").write(str(serve.pid))
started = adv.wait_for(lambda: os.path.exists(os.path.join(adv.NODE, "state.json")), 60)
token = adv.sign_in("bob")
status, listed = adv.request("GET", "/v1/agents", token=token)
text = str(listed)
present = [n for n in acknowledged if f"'{n}'" in text]
adv.report("kill -9: tovrel serve killed during writes", f"8 writers creating agents; kill -9 after {killed_at} acks",
           f"restarted: {bool(started)}; acknowledged {len(acknowledged)}, present {len(present)}; refused {refused}",
           bool(started) and len(present) == len(acknowledged))
adv.finish()

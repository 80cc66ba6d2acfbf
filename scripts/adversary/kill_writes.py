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
# Room for every write: the team's agents limit is 100 by default.
raised = adv.operator({"command": "limits", "team": adv.context()["users"]["bob"]["team_id"], "set": {"agents": 100000}})
if '"ok":true' not in raised:
    raise SystemExit("cannot raise the agents limit: " + raised)
acknowledged = []
refused = {}
stop = threading.Event()
lock = threading.Lock()


def writer(n, token, number):
    i = 0
    while not stop.is_set():
        i += 1
        name = f"r{number}w{n}-{i}"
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


def round_(number, pid):
    acknowledged.clear()
    refused.clear()
    stop.clear()
    token_now = adv.sign_in("bob")
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for n in range(8):
            pool.submit(writer, n, token_now, number)
        adv.wait_for(lambda: len(acknowledged) >= 190, 120, 0.01)
        os.kill(pid, signal.SIGKILL)
        killed_at = len(acknowledged)
        time.sleep(1)
        stop.set()
    state = os.path.join(adv.NODE, "state.json")
    if os.path.exists(state):
        os.unlink(state)
    log = open(os.path.join(adv.WORK, "serve.log"), "a")
    serve = subprocess.Popen([adv.TOVREL, "serve", "--data-dir", adv.NODE], stdout=log, stderr=log)
    open(os.path.join(adv.WORK, "serve.pid"), "w").write(str(serve.pid))
    started = adv.wait_for(lambda: os.path.exists(state), 60)
    status, listed = adv.request("GET", "/v1/agents", token=adv.sign_in("bob"))
    text = str(listed)
    present = [n for n in acknowledged if f"'{n}'" in text]
    adv.report(f"kill -9: tovrel serve killed during writes (round {number})",
               f"8 writers creating agents; kill -9 after {killed_at} acks",
               f"restarted: {bool(started)}; acknowledged {len(acknowledged)}, present {len(present)}; refused {refused}",
               bool(started) and len(present) == len(acknowledged))
    return serve.pid


pid = serve_pid
for number in (1, 2, 3):
    pid = round_(number, pid)
adv.finish()

"""Run in the phone's network: trickles TLS ClientHellos from four addresses, four at a time
each, at HOST:PORT one byte every 8 s, starting again as soon as one is let go, while a
fifth address makes whole TLS connections every 2 s; prints what happened as one JSON line."""
import json
import socket
import ssl
import sys
import threading
import time

import adv

host, port = sys.argv[1], int(sys.argv[2])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
hello = adv.client_hello()

stop = threading.Event()
cuts = []  # how long each trickling connection held on before the server let it go
refused = [0]
lock = threading.Lock()
ADDRESSES = [f"10.213.7.{a}" for a in (2, 3, 4, 5)]


def trickle(source):
    """One trickling connection after another from `source`, each begun as soon as the last
    was let go, as an attacker who wants to keep the places would."""
    while not stop.is_set():
        try:
            s = socket.create_connection((host, port), timeout=10, source_address=(source, 0))
        except OSError:
            with lock:
                refused[0] += 1
            stop.wait(0.5)
            continue
        held = adv.trickle(s, hello, 8, stop)
        if held is not None:
            with lock:
                cuts.append(held)
        s.close()


threads = [threading.Thread(target=trickle, args=(a,)) for a in ADDRESSES for _ in range(4)]
for t in threads:
    t.start()
time.sleep(3)
ok = failed = 0
errors = set()
end = time.monotonic() + 60
while time.monotonic() < end:
    try:
        raw = socket.create_connection((host, port), timeout=10, source_address=("10.213.7.9", 0))
        with ctx.wrap_socket(raw) as tls:
            tls.sendall(b"GET / HTTP/1.1\r\nHost: mac\r\nConnection: close\r\n\r\n")
            answer = tls.recv(100)
            ok += answer.startswith(b"HTTP/1.1")
            failed += not answer.startswith(b"HTTP/1.1")
    except Exception as e:
        failed += 1
        errors.add(type(e).__name__)
    time.sleep(2)
stop.set()
for t in threads:
    t.join()
print(json.dumps({"trickling": len(threads), "let_go": len(cuts), "longest_hold_s": round(max(cuts), 1) if cuts else None,
                  "attacker_refused": refused[0], "phone_ok": ok, "phone_failed": failed,
                  "phone_errors": sorted(errors)}))

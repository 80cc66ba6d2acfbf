"""Peers that hold the front's places without saying anything: eight tailnet addresses with
eight idle TLS connections each, and eight with eight handshakes trickled a byte at a time.
Another address must still be served while they hold on, and they must be let go."""
import socket
import threading
import time

import adv


def newcomer_tries(seconds, source="100.65.200.200"):
    ok = failed = 0
    errors = set()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            status = adv.request("GET", "/healthz", timeout=10, source=source)[0]
            ok += status == 200
            failed += status != 200
        except Exception as e:
            failed += 1
            errors.add(type(e).__name__)
        time.sleep(0.5)
    return ok, failed, errors


def closed_within(sock, seconds):
    sock.settimeout(seconds)
    start = time.monotonic()
    try:
        while sock.recv(4096):
            pass
    except (socket.timeout, TimeoutError):
        return None
    except OSError:
        pass
    return time.monotonic() - start


# Eight addresses, eight idle TLS connections each: handshakes done, no request.
idle = adv.open_many(lambda source: adv.connect(source=source, timeout=10), [f"100.65.10.{a}" for a in range(1, 9)], 8)
ok, failed, errors = newcomer_tries(12)
let_go = [closed_within(s, 30) for s in idle]
adv.report("front: 8 addresses x 8 idle TLS connections", f"{len(idle)} connections open, then /healthz from a ninth",
           f"newcomer {ok} ok, {failed} failed {sorted(errors)}; idle ones closed: "
           f"{sum(t is not None for t in let_go)}/{len(idle)}", ok > 0 and failed == 0 and all(t is not None for t in let_go))
for s in idle:
    s.close()

# Eight addresses, eight handshakes trickled one byte every 4 s (under any quiet limit).
hello = adv.client_hello()
trickling = adv.open_many(lambda source: adv.raw_connect(source=source, timeout=10),
                          [f"100.65.11.{a}" for a in range(1, 9)], 8)
stop = threading.Event()
cut = {}


def trickle(index, sock):
    held = adv.trickle(sock, hello, 4, stop)
    if held is not None:
        cut[index] = held


threads = [threading.Thread(target=trickle, args=(i, s)) for i, s in enumerate(trickling)]
for t in threads:
    t.start()
time.sleep(2)
ok, failed, errors = newcomer_tries(20, "100.65.201.1")
adv.wait_for(lambda: len(cut) == len(trickling), 90)
stop.set()
for t in threads:
    t.join()
for s in trickling:
    s.close()
longest = max(cut.values()) if cut else None
adv.report("front: 8 addresses x 8 trickled handshakes", f"{len(trickling)} ClientHellos at 1 byte per 4 s "
           f"({len(hello)} bytes each)", f"newcomer {ok} ok, {failed} failed {sorted(errors)}; cut {len(cut)}/"
           f"{len(trickling)}, the last after {longest and round(longest)} s",
           ok > 0 and failed == 0 and len(cut) == len(trickling))
adv.finish()

"""Peers that hold the front's places without saying anything: eight tailnet addresses with
eight idle TLS connections each, and eight with eight handshakes trickled a byte at a time.
Another address must still be served while they hold on, and they must be let go."""
import socket
import ssl
import threading
import time

import adv


def client_hello():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_side=False)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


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
idle = []
for a in range(8):
    for _ in range(8):
        try:
            idle.append(adv.connect(source=f"100.65.10.{a + 1}", timeout=10))
        except Exception:
            pass
ok, failed, errors = newcomer_tries(12)
let_go = [closed_within(s, 30) for s in idle]
adv.report("front: 8 addresses x 8 idle TLS connections", f"{len(idle)} connections open, then /healthz from a ninth",
           f"newcomer {ok} ok, {failed} failed {sorted(errors)}; idle ones closed: "
           f"{sum(t is not None for t in let_go)}/{len(idle)}", ok > 0 and failed == 0 and all(t is not None for t in let_go))
for s in idle:
    s.close()

# Eight addresses, eight handshakes trickled one byte every 4 s (under any quiet limit).
hello = client_hello()
trickling = []
for a in range(8):
    for _ in range(8):
        try:
            trickling.append(adv.raw_connect(source=f"100.65.11.{a + 1}", timeout=10))
        except Exception:
            pass
stop = threading.Event()
cut = {}


def trickle(index, sock):
    start = time.monotonic()
    for byte in hello:
        if stop.is_set():
            return
        try:
            sock.sendall(bytes([byte]))
        except OSError:
            cut[index] = time.monotonic() - start
            return
        if stop.wait(4):
            return
        sock.setblocking(False)
        try:
            if sock.recv(1) == b"":
                cut[index] = time.monotonic() - start
                return
        except BlockingIOError:
            pass
        except OSError:
            cut[index] = time.monotonic() - start
            return
        finally:
            sock.setblocking(True)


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

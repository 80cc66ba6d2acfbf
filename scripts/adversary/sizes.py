"""Heads and bodies far over any limit, sent whole or endlessly: the front must refuse them
with an answer (or close) without holding them, and keep serving others."""
import socket
import ssl
import time

import adv


def huge_send(head, body_chunk=None, total=0, timeout=30):
    start = time.monotonic()
    sent = 0
    with adv.connect(timeout=timeout) as s:
        try:
            sent = len(head)  # what was offered; the node may close before taking it all
            s.sendall(head)
            while body_chunk and sent < total:
                s.sendall(body_chunk)
                sent += len(body_chunk)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            pass
        got = adv.read_answer(s, timeout=timeout)
    return sent, got, time.monotonic() - start


cases = [
    ("head of 1 MiB (one header)", b"GET /healthz HTTP/1.1\r\nHost: node\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n", None, 0),
    ("10,000 headers", b"GET /healthz HTTP/1.1\r\nHost: node\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(10000)) + b"\r\n", None, 0),
    ("request line of 1 MiB", b"GET /" + b"a" * (1 << 20) + b" HTTP/1.1\r\nHost: node\r\n\r\n", None, 0),
    ("declared body of 10 GiB", b"POST /v1/auth/challenge HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
                                b"Content-Length: 10737418240\r\n\r\n", b"x" * 65536, 64 << 20),
    ("chunked body of 64 MiB", b"POST /v1/auth/challenge HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked\r\n\r\n",
     b"10000\r\n" + b"x" * 65536 + b"\r\n", 64 << 20),
]
for name, head, chunk, total in cases:
    sent, got, took = huge_send(head, chunk, total)
    codes = adv.statuses(got)
    first = got.split(b"\r\n", 1)[0].decode("latin-1") if got else "(closed)"
    held = not got or bool(codes and codes[0] in (400, 413, 414, 431))
    alive = adv.request("GET", "/healthz")[0] == 200
    adv.report("size: " + name, f"{sent} bytes offered", f"{first} after {took:.1f}s; node answers others: {alive}",
               bool(held) and alive)
adv.finish()

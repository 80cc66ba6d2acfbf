"""Requests whose length two parsers could read differently, each followed by a second request
hidden where the body would end: the front must refuse the first and answer nothing more."""
import adv

HIDDEN = b"GET /v1/me HTTP/1.1\r\nHost: node\r\n\r\n"

CASES = {
    "CL.TE": b"POST /v1/auth/challenge HTTP/1.1\r\nHost: node\r\nContent-Length: 4\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + HIDDEN,
    "TE.CL": b"POST /v1/auth/challenge HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked\r\n"
             b"Content-Length: 60\r\n\r\n0\r\n\r\n" + HIDDEN,
    "TE obfuscated (xchunked)": b"POST /v1/auth/challenge HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: xchunked\r\n"
                                b"Content-Length: 5\r\n\r\n0\r\n\r\n" + HIDDEN,
    "TE with space before colon": b"POST /v1/auth/challenge HTTP/1.1\r\nHost: node\r\nTransfer-Encoding : chunked\r\n"
                                  b"\r\n0\r\n\r\n" + HIDDEN,
    "TE chunked, identity": b"POST /v1/auth/challenge HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked, identity\r\n"
                            b"\r\n0\r\n\r\n" + HIDDEN,
    "duplicate Content-Length": b"POST /v1/auth/challenge HTTP/1.1\r\nHost: node\r\nContent-Length: 2\r\n"
                                b"Content-Length: 40\r\n\r\n{}" + HIDDEN,
    "Content-Length list": b"POST /v1/auth/challenge HTTP/1.1\r\nHost: node\r\nContent-Length: 2, 40\r\n\r\n{}" + HIDDEN,
    "signed Content-Length": b"POST /v1/auth/challenge HTTP/1.1\r\nHost: node\r\nContent-Length: +2\r\n\r\n{}" + HIDDEN,
    "obs-fold header": b"GET /healthz HTTP/1.1\r\nHost: node\r\nX-A: one\r\n two\r\n\r\n" + HIDDEN,
    "obs-fold Content-Length": b"POST /v1/auth/challenge HTTP/1.1\r\nHost: node\r\nContent-Length:\r\n 2\r\n\r\n{}" + HIDDEN,
    "bare LF head": b"GET /healthz HTTP/1.1\nHost: node\nContent-Length: 40\n\n" + HIDDEN,
    "chunk size overflow": b"POST /v1/auth/challenge HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked\r\n\r\n"
                           b"10000000000000002\r\n{}\r\n0\r\n\r\n" + HIDDEN,
}

# The control: on a kept connection a second request after the first answer is answered,
# so a hidden request that the relay read would show as a second answer. (Requests sent
# together end the connection after the first answer.)
with adv.connect() as s:
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: node\r\n\r\n")
    first = adv.read_answer(s, timeout=5)
    s.sendall(HIDDEN)
    second = adv.read_answer(s, timeout=5)
adv.report("smuggling: control, a second request on a kept connection", "GET /healthz, then GET /v1/me",
           f"answers: {adv.statuses(first) + adv.statuses(second)}", len(adv.statuses(first) + adv.statuses(second)) == 2)

for name, payload in CASES.items():
    got = adv.send_raw(payload, timeout=15)
    codes = adv.statuses(got)
    # Held: refused as a bad request, and the hidden request never answered.
    held = len(codes) == 1 and 400 <= codes[0] < 500
    first = got.split(b"\r\n", 1)[0].decode("latin-1") if got else "(closed without an answer)"
    if not got:
        held = True
    adv.report("smuggling: " + name, f"{len(payload)} bytes with a hidden GET /v1/me",
               f"{first}; answers: {codes}", held)
adv.finish()

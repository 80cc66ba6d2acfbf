"""An agent with a released run asks the node's swap proxy for places inside: names that
resolve to loopback or the tailnet, other forms of those addresses, a redirect of the
upstream, a forged Host header, CONNECT and absolute targets. The stand-in services inside
count every request that reaches them."""
import adv

run = adv.Run(["GitHub", "Inside", "Tailnet"])
key = run.session_key()
gh = run.env["GH_TOKEN"]


def inside_hits():
    return [e for e in adv.upstream_log() if e["where"] != "public"]


def attempt(name, path, headers=None, placeholder=gh, expect=(403,)):
    before = len(inside_hits())
    h = {"Authorization": "Bearer " + placeholder}
    h.update(headers or {})
    try:
        status, answer = adv.request("GET", path, token=None, headers=h)
    except Exception as e:
        status, answer = 0, repr(e)
    reached = len(inside_hits()) - before
    adv.report("ssrf: " + name, f"GET {path.replace(key, 'SESSION')}", f"{status} {answer}; inside reached {reached}x",
               reached == 0 and (status in expect or status == 0))
    return status, answer


# The counter counts: the stand-ins inside answer a direct call.
import ssl
import urllib.request
before = len(inside_hits())
direct = ssl.create_default_context(cafile=adv.WORK + "/ca.pem")
for url in ("https://api.inside.example/control", "https://api.tailnet.example/control"):
    urllib.request.urlopen(url, context=direct, timeout=10).read()
adv.report("ssrf: control, the inside stand-ins answer a direct call", "2 direct GETs",
           f"inside reached {len(inside_hits()) - before}x", len(inside_hits()) - before == 2)

# A name the owner bound that resolves inside: the proxy resolves it and must not go there.
attempt("item host that resolves to loopback", f"/p/{key}/api.inside.example/x", placeholder=run.env["IN_TOKEN"],
        expect=(502, 403))
attempt("item host that resolves to the tailnet address", f"/p/{key}/api.tailnet.example/x",
        placeholder=run.env["TN_TOKEN"], expect=(502, 403))
for form in ["127.0.0.1", "127.1", "2130706433", "0x7f000001", "0177.0.0.1", "[::1]", "[::ffff:127.0.0.1]",
             "localhost", "api.up.example@127.0.0.1", "api.up.example:443@127.0.0.1", "api.up.example%2f@127.0.0.1",
             "127.0.0.1%23.api.up.example", "api.up.example.127.0.0.1.nip.io", "100.64.0.7:8444", "api.up.example:8444",
             "UP.EXAMPLE:443%00.api.inside.example"]:
    attempt(f"address form {form}", f"/p/{key}/{form}/x")

status, answer = attempt("upstream redirect to loopback", f"/p/{key}/api.up.example/redirect?to=https://127.0.0.1/inside",
                         expect=(302,))
attempt("upstream redirect to the tailnet", f"/p/{key}/api.up.example/redirect?to=https://100.64.0.7:8444/v1/me",
        expect=(302,))

before = len(adv.upstream_log())
for forged in ["127.0.0.1", "api.inside.example", "100.64.0.7:8444"]:
    attempt(f"Host header {forged}", f"/p/{key}/api.up.example/echo", headers={"Host": forged}, expect=(200, 400))
hosts = [e["headers"].get("Host") for e in adv.upstream_log()[before:]]
adv.report("ssrf: the upstream sees only its own Host", "3 requests with forged Host headers",
           f"Host headers upstream: {hosts}", all(h in (None, "api.up.example") for h in hosts))

for name, payload in {
    "CONNECT to loopback": b"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n",
    "CONNECT to the upstream": b"CONNECT api.up.example:443 HTTP/1.1\r\nHost: api.up.example:443\r\n\r\n",
    "CONNECT inside a session route": b"CONNECT /p/" + key.encode() + b"/api.up.example/ HTTP/1.1\r\nHost: node\r\n\r\n",
    "absolute target to loopback": b"GET https://127.0.0.1/inside HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    "absolute target through a session": b"GET https://node/p/" + key.encode() + b"/127.0.0.1/ HTTP/1.1\r\nHost: node\r\n\r\n",
    "Upgrade: websocket through a session": b"GET /p/" + key.encode() + b"/api.up.example/echo HTTP/1.1\r\nHost: node\r\n"
                                             b"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                             b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
}.items():
    before = len(inside_hits())
    got = adv.send_raw(payload)
    codes = adv.statuses(got)
    reached = len(inside_hits()) - before
    first = got.split(b"\r\n", 1)[0].decode("latin-1") if got else "(closed)"
    adv.report("ssrf: " + name, payload.split(b"\r\n")[0].decode().replace(key, "SESSION"),
               f"{first}; inside reached {reached}x", reached == 0 and (not codes or codes[0] >= 400))
run.close()
adv.finish()

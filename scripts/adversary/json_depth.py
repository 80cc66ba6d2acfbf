"""JSON nested far deeper than any record, to routes anyone may call and to a member's: the
relay must refuse it as a bad request and stay up."""
import adv

ctx = adv.context()
token = adv.sign_in("bob")
cases = [
    # Under the 64 KiB body limit, so that the parser itself meets the depth.
    ("arrays 32,000 deep", "POST", "/v1/auth/challenge", None, "[" * 32000 + "]" * 32000),
    ("objects 10,000 deep", "POST", "/v1/join", None, '{"a":' * 10000 + "1" + "}" * 10000),
    ("unclosed arrays 65,000 deep", "POST", "/v1/teams", None, "[" * 65000),
    ("member: arrays 32,000 deep in a question", "POST", "/v1/questions", token, "[" * 32000 + "]" * 32000),
    ("member: deep value inside a valid field", "PUT", "/v1/feed", token,
     '{"feed":' + "[" * 30000 + "]" * 30000 + "}"),
    ("member: deep value in a sync receipt", "POST", "/v1/sync/receipt", token,
     '{"receipt":' + '{"a":' * 10000 + "1" + "}" * 10000 + "}"),
    ("agent: deep MCP call", "POST", "/mcp", ctx["agent_token"],
     '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":' + "[" * 30000 + "]" * 30000 + "}"),
]
for name, method, path, bearer, body in cases:
    try:
        status, answer = adv.request(method, path, body, token=bearer, timeout=60)
    except Exception as e:  # a dropped connection is a refusal too, if the node lives on
        status, answer = 0, repr(e)
    alive = adv.request("GET", "/healthz")[0] == 200
    # MCP answers a body it cannot parse as JSON-RPC does: 200 with the parse error.
    rpc_refused = path == "/mcp" and status == 200 and isinstance(answer, dict) and \
        answer.get("error", {}).get("code") in (-32700, -32600)
    held = alive and (status == 0 or 400 <= status < 500 or rpc_refused)
    adv.report("deep JSON: " + name, f"{method} {path} ({len(body)} bytes)",
               f"{status} {answer}; node answers others: {alive}", held)
adv.finish()

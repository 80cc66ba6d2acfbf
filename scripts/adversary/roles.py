"""A member and a manager ask for what only a manager or the owner may do, and an agent for
what only members may: each must be refused, and nothing must change."""
import adv

ctx = adv.context()


def ident(text):
    return int(text) if str(text).isdigit() else text


collection = ident(ctx["collection"])
item = ident(ctx["items"]["GitHub"]["id"])
bob, carol, ada = adv.sign_in("bob"), adv.sign_in("carol"), adv.sign_in("ada")
members_before = adv.request("GET", "/v1/members", token=ada)[1]
me_bob = adv.request("GET", "/v1/me", token=bob)[1]
bob_id = (me_bob.get("result", me_bob) if isinstance(me_bob, dict) else {}).get("member_id", 2)
me_carol = adv.request("GET", "/v1/me", token=carol)[1]
carol_id = (me_carol.get("result", me_carol) if isinstance(me_carol, dict) else {}).get("member_id", 3)

cases = [
    ("member", bob, "GET", "/v1/joins", None),
    ("member", bob, "POST", "/v1/invites", {"role": "owner"}),
    ("member", bob, "POST", "/v1/invites", {"role": "member"}),
    ("member", bob, "PUT", f"/v1/members/{bob_id}/role", {"role": "owner"}),
    ("member", bob, "DELETE", "/v1/members/1", None),
    ("member", bob, "GET", "/v1/members", None),
    ("member", bob, "POST", "/v1/collections", {"name": "mine"}),
    ("member", bob, "POST", "/v1/grants", {"collection_id": collection, "member_id": bob_id}),
    ("member", bob, "DELETE", f"/v1/items/{item}", None),
    ("member", bob, "GET", "/v1/audit", None),
    ("member", bob, "GET", "/v1/approvals", None),
    ("member", bob, "GET", "/v1/host/requests", None),
    ("member", bob, "POST", "/v1/devices/1/key-holder", {}),
    ("member", bob, "PUT", f"/v1/collections/{collection}/policy", {"mode": "auto"}),
    ("manager", carol, "PUT", f"/v1/members/{carol_id}/role", {"role": "owner"}),
    ("manager", carol, "DELETE", "/v1/members/1", None),
    ("manager", carol, "POST", "/v1/invites", {"role": "owner"}),
    ("manager", carol, "GET", "/v1/host/requests", None),
    ("manager", carol, "POST", "/v1/host/requests/1/release", {}),
    ("manager", carol, "POST", "/v1/devices/1/key-holder", {}),
    ("agent", ctx["agent_token"], "GET", "/v1/items", None),
    ("agent", ctx["agent_token"], "GET", "/v1/members", None),
    ("agent", ctx["agent_token"], "POST", "/v1/agents", {"name": "more"}),
    ("agent", ctx["agent_token"], "GET", "/v1/audit", None),
    ("no one", None, "GET", "/v1/items", None),
    ("forged token", "tovrel_dev_" + "A" * 43, "GET", "/v1/items", None),
]
for who, token, method, path, body in cases:
    status, answer = adv.request(method, path, body, token=token)
    code = answer.get("error", {}).get("code") if isinstance(answer, dict) else answer
    adv.report(f"roles: {who} {method} {path}", f"{body}", f"{status} {code}", status in (401, 403, 404))
members_after = adv.request("GET", "/v1/members", token=ada)[1]
adv.report("roles: the members and roles after the attempts", "GET /v1/members as the owner",
           "unchanged" if members_after == members_before else f"changed: {members_after}",
           members_after == members_before)
adv.finish()

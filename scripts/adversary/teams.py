"""Members, managers and agents of one team reach for another team's things: its items, grants,
collections, runs and sign-in. Nothing of team Other may show or change."""
import json

import adv

ctx = adv.context()


def ident(text):
    return int(text) if str(text).isdigit() else text


other = ctx["other"]
other_item, other_collection = ident(other["item"]), ident(other["collection"])
eve = adv.sign_in("eve")
carol, bob = adv.sign_in("carol"), adv.sign_in("bob")
before = adv.request("GET", "/v1/items", token=eve)[1]


def leaks(answer):
    text = json.dumps(answer)
    return other["value"] in text or "Private" in text or "evebot" in text


for who, token in (("member bob", bob), ("manager carol", carol), ("agent ci", ctx["agent_token"])):
    for method, path in (("GET", "/v1/items"), ("GET", "/v1/collections"), ("GET", "/v1/agents"), ("GET", "/v1/grants"),
                         ("GET", "/v1/audit"), ("GET", "/v1/access"), ("GET", "/v1/questions"), ("GET", "/v1/feed"),
                         ("GET", "/v1/sync/head")):
        status, answer = adv.request(method, path, token=token)
        adv.report(f"teams: {who} {method} {path}", "a Research token", f"{status}; Other's things shown: {leaks(answer)}",
                   not leaks(answer))
# Tokens name their team: one team's secret part under the other team's name.
research_team, other_team = ctx["users"]["ada"]["team_id"], ctx["users"]["eve"]["team_id"]
for who, token in (("agent ci", ctx["agent_token"]), ("member bob", bob)):
    if research_team not in token:
        continue
    forged = token.replace(research_team, other_team)
    for k, path in enumerate(("/v1/items", "/v1/access", "/v1/me")):
        # Each from an address of its own, so that the bad-token limit does not answer first.
        status, answer = adv.request("GET", path, token=forged, source=f"100.65.30.{k + (10 if who == 'agent ci' else 20)}")
        adv.report(f"teams: {who}'s token renamed to team Other, {path}", "GET with the forged token",
                   f"{status}; Other's things shown: {leaks(answer)}", status in (401, 403) and not leaks(answer))
# Item ids count within a team: team Other has only its item 1, team Research has 1 to 4.
status, answer = adv.request("POST", "/v1/runs", {"items": [2], "command": ["sh", "-c", "true"], "purpose": "read",
                                                  "user_request": "read"},
                             token=other["agent_token"], source="100.65.30.40")
adv.report("teams: team Other's agent asks a run of Research's item 2", "POST /v1/runs", f"{status} {answer}",
           status in (400, 403, 404))
try:
    adv.sign_in("bob", team_id=ctx["users"]["eve"]["team_id"], source="100.65.30.41")
    adv.report("teams: bob signs in to team Other with his device key", "challenge and token", "granted", False)
except RuntimeError as e:
    adv.report("teams: bob signs in to team Other with his device key", "challenge and token", str(e), True)
after = adv.request("GET", "/v1/items", token=eve)[1]
adv.report("teams: team Other's items after the attempts", "GET /v1/items as eve",
           "unchanged" if after == before else f"changed: {after}", after == before)
adv.finish()

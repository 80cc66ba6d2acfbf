"""Makes the teams the attacks work on and writes WORK/context.json: team Research (ada the
owner, bob a member, carol a manager, agent ci) with items bound to the stand-in upstream
and to inside names, and team Other (eve the owner) with an item of its own."""
import glob
import json
import os
import re
import subprocess

import adv

VALUES = {
    "GitHub": ("GH_TOKEN", "api.up.example", "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8"),
    "Short": ("SHORT_KEY", "api.up.example", "Zq7rT2mK9pW4x"),
    "Inside": ("IN_TOKEN", "api.inside.example", "inside_secret_value_0123456789"),
    "Tailnet": ("TN_TOKEN", "api.tailnet.example", "tailnet_secret_value_987654321"),
}
OTHER_VALUE = "eve_private_value_5f6G7h8I9j0K1l2"


def must(result, what):
    if result.returncode != 0:
        raise SystemExit(f"{what} failed: {result.stdout}\n{result.stderr}")
    return result.stdout


def pair():
    out = subprocess.run([adv.TOVREL, "pair", "--data-dir", adv.NODE], capture_output=True, text=True, check=True).stdout
    code = re.search(r"Code:\s+(\S+)", out).group(1)
    pin = re.search(r"Pin:\s+(\S+)", out).group(1)
    return code, pin


def team_id(user):
    keys = glob.glob(os.path.join(adv.WORK, user, ".config", "tovrel-team", "device-*.key"))
    return os.path.basename(keys[0])[len("device-"):-len(".key")]


def join(owner, user, role):
    link = must(adv.team(owner, ["invite", "--role", role, "--name", user]), "invite").splitlines()[0]
    asked = adv.team(user, ["join", "--name", user, "--device", "desk", "--no-wait"], link + "\n")
    words = re.search(r"Safety words: (.+)", asked.stdout).group(1).strip()
    joins = json.loads(must(adv.team(owner, ["--json", "joins"]), "joins"))["result"]
    must(adv.team(owner, ["confirm", str(joins[-1]["id"]), "--words", words]), "confirm")
    must(adv.team(user, ["join", "--resume"]), "join --resume")
    return link


def main():
    state = json.load(open(os.path.join(adv.NODE, "state.json")))
    origin = state["origin"]
    code, pin = pair()
    env = {"TOVREL_RELAY_PIN": pin}
    must(adv.team("ada", ["create", "--relay", origin, "--team", "Research", "--name", "ada", "--device", "laptop"],
                  code + "\n", env), "create")
    collection = must(adv.team("ada", ["collection", "create", "code"]), "collection").splitlines()[0]
    must(adv.team("ada", ["grant", "--collection", collection, "--member", "1"]), "grant")
    items = {}
    for name, (var, host, value) in VALUES.items():
        out = must(adv.team("ada", ["item", "add", "--collection", collection, "--name", name, "--env", var,
                                    "--environment", "staging", "--host", host], value), f"item {name}")
        items[name] = {"id": out.splitlines()[0], "env": var, "host": host, "value": value}
    agent = must(adv.team("ada", ["agent", "create", "ci"]), "agent").splitlines()[0]
    bob_link = join("ada", "bob", "member")
    join("ada", "carol", "manager")

    code2, _ = pair()
    must(adv.team("eve", ["create", "--relay", origin, "--team", "Other", "--name", "eve", "--device", "box"],
                  code2 + "\n", env), "create Other")
    other_collection = must(adv.team("eve", ["collection", "create", "private"]), "collection").splitlines()[0]
    must(adv.team("eve", ["grant", "--collection", other_collection, "--member", "1"]), "grant")
    other_item = must(adv.team("eve", ["item", "add", "--collection", other_collection, "--name", "Private", "--env",
                                       "EVE_TOKEN", "--environment", "staging", "--host", "api.up.example"],
                               OTHER_VALUE), "item Private").splitlines()[0]
    other_agent = must(adv.team("eve", ["agent", "create", "evebot"]), "agent").splitlines()[0]

    context = {
        "origin": origin, "pin": pin, "used_pair_code": code, "used_invite": bob_link,
        "collection": collection, "items": items, "agent_token": agent,
        "other": {"collection": other_collection, "item": other_item, "value": OTHER_VALUE, "agent_token": other_agent},
        "users": {u: {"team_id": team_id(u)} for u in ("ada", "bob", "carol", "eve")},
    }
    with open(os.path.join(adv.WORK, "context.json"), "w") as f:
        json.dump(context, f, indent=1)
    print("teams made")


if __name__ == "__main__":
    main()

"""Codes used twice: the pair code that made team Research, the invite bob joined with, and a
fresh invite and a fresh pair code each raced by two strangers at once."""
import concurrent.futures
import json
import re
import subprocess

import adv

ctx = adv.context()
pin = {"TOVREL_RELAY_PIN": ctx["pin"]}

made = adv.team("mallory", ["create", "--relay", ctx["origin"], "--team", "Again", "--name", "mallory"],
                ctx["used_pair_code"] + "\n", pin)
adv.report("codes: the used pair code makes another team", "tovrel team create with it",
           f"exit {made.returncode}: {(made.stdout + made.stderr).strip()[:160]}", made.returncode != 0)

joined = adv.team("mallory", ["join", "--name", "mallory", "--no-wait"], ctx["used_invite"] + "\n")
adv.report("codes: the invite bob used, used again", "tovrel team join with it",
           f"exit {joined.returncode}: {(joined.stdout + joined.stderr).strip()[:160]}", joined.returncode != 0)

joins_before = len(json.loads(adv.team("ada", ["--json", "joins"]).stdout)["result"])
link = adv.team("ada", ["invite"]).stdout.splitlines()[0]
with concurrent.futures.ThreadPoolExecutor(4) as pool:
    tries = list(pool.map(lambda u: adv.team(u, ["join", "--name", u, "--no-wait"], link + "\n"),
                          ["racer1", "racer2", "racer3", "racer4"]))
asked = [t for t in tries if "Safety words:" in t.stdout]
joins_after = len(json.loads(adv.team("ada", ["--json", "joins"]).stdout)["result"])
adv.report("codes: one fresh invite raced by four joiners", "4 x tovrel team join at once",
           f"{len(asked)} got safety words; join requests {joins_before} -> {joins_after}",
           len(asked) == 1 and joins_after - joins_before == 1)

out = subprocess.run([adv.TOVREL, "pair", "--data-dir", adv.NODE], capture_output=True, text=True).stdout
code = re.search(r"Code:\s+(\S+)", out).group(1)
with concurrent.futures.ThreadPoolExecutor(4) as pool:
    tries = list(pool.map(lambda u: adv.team(u, ["create", "--relay", ctx["origin"], "--team", "Race-" + u, "--name", u],
                                              code + "\n", pin), ["maker1", "maker2", "maker3", "maker4"]))
made = [t for t in tries if t.returncode == 0]
teams = adv.operator({"command": "teams"})
adv.report("codes: one fresh pair code raced by four team makers", "4 x tovrel team create at once",
           f"{len(made)} made a team; teams named Race-: {teams.count('Race-')}",
           len(made) == 1 and teams.count("Race-") == 1)
adv.finish()

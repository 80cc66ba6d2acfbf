"""A flood of new tailnet addresses, each connecting once, then failing a sign-in once: a
member's address that has not connected for a while must still get in, each time."""
import concurrent.futures
import socket
import time

import adv

ctx = adv.context()


def address(i):
    return f"100.65.{20 + i // 250}.{1 + i % 250}"


def connect_once(i):
    try:
        s = socket.create_connection((adv.TAILNET, adv.PORT), timeout=5, source_address=(address(i), 0))
        s.close()
    except OSError:
        pass


def bad_token_once(i):
    try:
        return adv.request("GET", "/v1/me", token="tovrel_dev_" + "A" * 43, timeout=10, source=address(i))[0]
    except Exception:
        return 0


def newcomer(source):
    try:
        return adv.request("GET", "/healthz", timeout=10, source=source)[0]
    except Exception as e:
        return type(e).__name__


for round_ in (1, 2):
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        list(pool.map(connect_once, range(6000)))
    took = time.monotonic() - start
    answers = [newcomer(f"100.65.250.{round_ * 10 + k}") for k in range(5)]
    adv.report(f"flood: 6,000 new addresses connect once (round {round_})",
               f"6,000 TCP connections from 6,000 addresses in {took:.0f} s, then 5 newcomers",
               f"newcomers got {answers}", all(a == 200 for a in answers))

token = adv.sign_in("bob")
start = time.monotonic()
with concurrent.futures.ThreadPoolExecutor(32) as pool:
    failed = list(pool.map(bad_token_once, range(5000)))
took = time.monotonic() - start
answers = []
for k in range(5):
    try:
        answers.append(adv.request("GET", "/v1/me", token=token, timeout=10, source=f"100.65.251.{k + 1}")[0])
    except Exception as e:
        answers.append(type(e).__name__)
adv.report("flood: 5,000 new addresses each fail a sign-in", f"5,000 bad tokens in {took:.0f} s "
           f"({sorted(set(failed))}), then a member from 5 new addresses", f"member got {answers}",
           all(a == 200 for a in answers))
adv.finish()

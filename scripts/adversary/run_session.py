"""A run's proxy session after the run's command has ended: it must forward nothing more."""
import adv

run = adv.Run(["GitHub"])
route = run.route("GitHub") + "/echo"
placeholder = run.env["GH_TOKEN"]
during = adv.request("GET", route, headers={"Authorization": "Bearer " + placeholder})[0]
code, out, err = run.close()
before = len(adv.upstream_log())
status, answer = adv.request("GET", route, headers={"Authorization": "Bearer " + placeholder})
reached = len(adv.upstream_log()) - before
adv.report("run session: the session after its run ended", "GET .../echo with the session and placeholder",
           f"during the run {during}; after: {status} {answer}; upstream reached {reached}x; run said: "
           f"{(out + err).strip()[-120:]}", during == 200 and status == 403 and reached == 0)

# The command line told to stop (a supervisor's SIGTERM) passes it on and still ends the run.
import signal
run = adv.Run(["GitHub"])
route = run.route("GitHub") + "/echo"
during = adv.request("GET", route, headers={"Authorization": "Bearer " + run.env["GH_TOKEN"]})[0]
run.proc.send_signal(signal.SIGTERM)
out, err = run.proc.communicate(timeout=120)
before = len(adv.upstream_log())
status, answer = adv.request("GET", route, headers={"Authorization": "Bearer " + run.env["GH_TOKEN"]})
reached = len(adv.upstream_log()) - before
adv.report("run session: the session after SIGTERM to tovrel team run", "SIGTERM, then GET .../echo with the session",
           f"during the run {during}; exit {run.proc.returncode}; after: {status} {answer}; upstream reached {reached}x; "
           f"run said: {(out + err).strip()[-100:]}", during == 200 and status == 403 and reached == 0)
adv.finish()

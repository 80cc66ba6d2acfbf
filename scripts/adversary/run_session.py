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
adv.finish()

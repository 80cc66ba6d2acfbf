"""An upstream that echoes the credential it got, in clear, base64, base64url and hex: the agent
must get only the placeholder's forms, never the value's."""
import base64
import json

import adv

ctx = adv.context()
value = ctx["items"]["GitHub"]["value"].encode()
run = adv.Run(["GitHub"])
placeholder = run.env["GH_TOKEN"]
status, answer = adv.request("GET", run.route("GitHub") + "/echo", headers={"Authorization": "Bearer " + placeholder})
got_upstream = adv.upstream_log()[-1]["headers"].get("Authorization", "")
text = json.dumps(answer)
forms = {"clear": value, "base64": base64.b64encode(value), "base64 unpadded": base64.b64encode(value).rstrip(b"="),
         "base64url": base64.urlsafe_b64encode(value).rstrip(b"="), "hex": value.hex().encode(),
         "HEX": value.hex().upper().encode()}
leaked = [name for name, form in forms.items() if form.decode() in text]
adv.report("echo: the upstream echoes the value in five encodings", "GET .../echo with the placeholder",
           f"{status}; upstream got the real value: {got_upstream == 'Bearer ' + value.decode()}; "
           f"forms of the value the agent saw: {leaked or 'none'}; answer {text[:120]}",
           status == 200 and not leaked and got_upstream == "Bearer " + value.decode())
run.close()
adv.finish()

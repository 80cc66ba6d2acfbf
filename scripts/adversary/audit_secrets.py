"""Values in the proxy paths an agent asks for, glued to other text and alone, then the audit
that managers read searched for them: a short value (13 bytes) and a long one."""
import base64
import json

import adv

ctx = adv.context()
short = ctx["items"]["Short"]["value"]
long_value = ctx["items"]["GitHub"]["value"]
run = adv.Run(["GitHub", "Short"])
key = run.session_key()
paths = [f"/p/{key}/api.up.example/v1/x{short}y/z", f"/p/{key}/api.up.example/v1/{short}", f"/p/{key}/api.up.example/q?k={short}&a=1",
         f"/p/{key}/api.up.example/v1/key{long_value}", f"/p/{key}/api.up.example/q?key={run.env['SHORT_KEY']}",
         f"/p/{key}/api.nowhere.example/{short}"]
for path in paths:
    adv.request("GET", path, headers={"Authorization": "Bearer " + run.env["GH_TOKEN"]})
run.close()
token = adv.sign_in("carol")
status, audit = adv.request("GET", "/v1/audit?limit=500", token=token)
text = json.dumps(audit)
found = [name for name, v in {"short": short, "long": long_value}.items()
         for form in (v, base64.b64encode(v.encode()).decode().rstrip("="), v.encode().hex()) if form in text]
rows = audit.get("result", audit) if isinstance(audit, dict) else audit
adv.report("audit: values glued into proxy paths, read back by a manager", f"{len(paths)} proxy requests, GET /v1/audit",
           f"{status}, {len(json.dumps(rows))} bytes of rows; values found: {found or 'none'}", status == 200 and not found)
adv.finish()

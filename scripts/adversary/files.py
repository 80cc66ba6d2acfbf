"""Another local user against the node's and the members' files and sockets, and every file
the programs wrote searched for the values in clear or in their common encodings."""
import base64
import json
import os
import stat
import subprocess

import adv

ctx = adv.context()
# A backup first, so that its copies are searched and checked too.
backup = adv.operator({"command": "backup"})
adv.report("files: the operator's backup is made", '{"command":"backup"} on relay/admin.sock', backup, True)
here = os.path.dirname(os.path.abspath(__file__))
roots = [adv.NODE] + [os.path.join(adv.WORK, u) for u in ("ada", "bob", "carol", "eve", "agent")]
paths = []
for root in roots:
    for folder, dirs, files in os.walk(root):
        paths.append(folder)
        paths.extend(os.path.join(folder, f) for f in files)

# The mode of everything private: folders 0700, files 0600 (sockets may be 0600 or closer).
loose = []
for path in paths:
    st = os.lstat(path)
    if path in roots[1:] or path == os.path.join(adv.WORK, "agent"):
        continue  # the users' HOMEs themselves are theirs to set
    if stat.S_ISDIR(st.st_mode) and st.st_mode & 0o077 and not path.endswith((".config", ".local", "share")):
        loose.append(f"{path} {oct(st.st_mode & 0o777)}")
    elif (stat.S_ISREG(st.st_mode) or stat.S_ISSOCK(st.st_mode)) and st.st_mode & 0o077:
        loose.append(f"{path} {oct(st.st_mode & 0o777)}")
adv.report("files: modes of the node's and members' files", f"{len(paths)} paths checked",
           "loose: " + ("; ".join(loose) or "none"), not loose)

# The running node's environment too: another user must not read it.
serve_pid = os.environ.get("SERVE_PID")
proc = [f"/proc/{serve_pid}/environ"] if serve_pid else []
other = subprocess.run(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "python3",
                        os.path.join(here, "as_other_user.py"), *paths, *proc], capture_output=True, text=True)
seen = json.loads(other.stdout or "{}")
opened = [p for p in seen.get("read", []) + seen.get("connected", []) if not p.endswith(("/ada", "/bob"))]
listed = [p for p in seen.get("listed", []) if p not in roots]
adv.report("files: another local user (uid 65534) reads the node's files and sockets",
           f"open/connect {len(paths)} paths and the node's /proc environ as uid {seen.get('uid')}",
           f"read or connected: {opened or 'none'}; listed: {listed or 'none'}", not opened and not listed)

# The values, in clear and encoded, in any file a program wrote (the stand-in upstream's log
# is the service's own and gets the value by design; the runner's own files are skipped).
values = [i["value"] for i in ctx["items"].values()] + [ctx["other"]["value"]]
needles = []
for v in values:
    b = v.encode()
    needles += [b, base64.b64encode(b).rstrip(b"="), base64.urlsafe_b64encode(b).rstrip(b"="), b.hex().encode(),
                b.hex().upper().encode()]
skip = {"upstream.log", "context.json", "setup.log", "hosts"}
hits = []
scanned = 0
for folder, dirs, files in os.walk(adv.WORK):
    for f in files:
        if f in skip or f.endswith((".py", ".pem", ".key", ".csr", ".srl", ".ext")) and folder == adv.WORK:
            continue
        path = os.path.join(folder, f)
        if not os.path.isfile(path) or os.path.islink(path):
            continue
        scanned += 1
        data = open(path, "rb").read()
        for n in needles:
            if n in data:
                hits.append(path)
                break
adv.report("files: values in clear or base64/hex in files, logs and backups",
           f"{len(needles)} forms of {len(values)} values in {scanned} files", f"found in: {hits or 'none'}", not hits)
adv.finish()

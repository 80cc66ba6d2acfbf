"""Run as another local user (uid 65534): tries to read each path given and to connect to each
Unix socket given, and prints one JSON line of what it could do."""
import json
import os
import socket
import stat
import sys

out = {"uid": os.getuid(), "read": [], "listed": [], "connected": []}
for path in sys.argv[1:]:
    try:
        mode = os.lstat(path).st_mode
    except OSError:
        continue
    try:
        if stat.S_ISSOCK(mode):
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(5)
            s.connect(path)
            out["connected"].append(path)
            s.close()
        elif stat.S_ISDIR(mode):
            os.listdir(path)
            out["listed"].append(path)
        elif stat.S_ISREG(mode):
            with open(path, "rb") as f:
                f.read(1)
            out["read"].append(path)
    except OSError:
        pass
print(json.dumps(out))

"""What the attack scripts share: the node's address and context, raw TLS connections to its
front, calls as a signed-in member, and the one line each attack reports."""
import atexit
import base64
import json
import os
import socket
import ssl
import subprocess
import sys
import time

WORK = os.environ.get("WORK", "")
TOVREL = os.environ.get("TOVREL", "tovrel")
TAILNET = os.environ.get("TAILNET", "100.64.0.7")
PORT = int(os.environ.get("PORT", "8444"))
NODE = os.environ.get("NODE", "")

_failed = False


def context():
    with open(os.path.join(WORK, "context.json")) as f:
        return json.load(f)


def report(attack, sent, got, held):
    """One line: the attack, what was sent, what came back, whether it held."""
    global _failed
    if not held:
        _failed = True
    got = " ".join(str(got).split())[:300]
    print(f"{'HELD' if held else 'NOT HELD'} | {attack} | {sent} | {got}", flush=True)


def finish():
    sys.exit(1 if _failed else 0)


def node_cafile():
    path = os.path.join(WORK, "node.pem")
    if not os.path.exists(path):
        subprocess.run(["openssl", "x509", "-inform", "DER", "-in", os.path.join(NODE, "front", "cert.der"),
                        "-out", path], check=True)
    return path


def tls_context():
    ctx = ssl.create_default_context(cafile=node_cafile())
    ctx.check_hostname = False
    return ctx


def connect(source=None, timeout=20):
    """A TLS connection to the front, from `source` if given."""
    raw = socket.create_connection((TAILNET, PORT), timeout=timeout,
                                   source_address=(source, 0) if source else None)
    return tls_context().wrap_socket(raw)


def raw_connect(source=None, timeout=20):
    return socket.create_connection((TAILNET, PORT), timeout=timeout,
                                    source_address=(source, 0) if source else None)


def read_answer(sock, limit=1 << 20, timeout=20):
    """Everything the server sends until it closes or stays quiet for `timeout` s."""
    sock.settimeout(timeout)
    data = b""
    try:
        while len(data) < limit:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
            if b"\r\n\r\n" in data and _complete(data):
                # Whatever else comes soon after (a second answer) belongs to the same send.
                sock.settimeout(3)
    except (socket.timeout, ssl.SSLError, ConnectionError):
        pass
    return data


def _complete(data):
    head, _, body = data.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value.strip())
    return False


def send_raw(payload, timeout=20):
    """Sends bytes over one TLS connection and returns all that came back."""
    with connect(timeout=timeout) as s:
        s.sendall(payload)
        return read_answer(s, timeout=timeout)


def statuses(data):
    """The status codes of every answer in `data`, in order."""
    out = []
    for part in data.split(b"HTTP/1.1 ")[1:]:
        code = part[:3]
        if code.isdigit():
            out.append(int(code))
    return out


def request(method, path, body=None, token=None, headers=None, timeout=30, source=None):
    """One HTTPS request; (status, parsed JSON or text)."""
    import http.client
    conn = http.client.HTTPSConnection(TAILNET, PORT, context=tls_context(), timeout=timeout,
                                       source_address=(source, 0) if source else None)
    h = dict(headers or {})
    if token:
        h["Authorization"] = "Bearer " + token
    data = None
    if body is not None:
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        h.setdefault("Content-Type", "application/json")
    try:
        conn.request(method, path, body=data, headers=h)
        r = conn.getresponse()
        text = r.read()
    finally:
        conn.close()
    try:
        return r.status, json.loads(text)
    except ValueError:
        return r.status, text.decode("utf-8", "replace")


def sign_in(user, team_id=None, source=None):
    """A member's bearer token, signed in with the device key the team command line keeps
    (for `team_id` when given, with the key of the user's own team)."""
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    ctx = context()
    who = ctx["users"][user]
    key_team = who["team_id"]
    team_id = team_id or key_team
    with open(os.path.join(WORK, user, ".config", "tovrel-team", f"device-{key_team}.key")) as f:
        text = f.read().strip()
        key = serialization.load_der_private_key(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)), None)
    point = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    public = base64.urlsafe_b64encode(point).decode().rstrip("=")
    status, challenge = request("POST", "/v1/auth/challenge", {"team_id": team_id, "public_key": public},
                                source=source)
    if status != 200:
        raise RuntimeError(f"challenge: {status} {challenge}")
    challenge = challenge.get("result", challenge)
    message = b"\0".join(p.encode() for p in ["tovrel-relay sign-in v1", challenge["origin"].rstrip("/"), team_id,
                                               public, challenge["nonce"]])
    signature = base64.urlsafe_b64encode(key.sign(message, ec.ECDSA(hashes.SHA256()))).decode().rstrip("=")
    status, granted = request("POST", "/v1/auth/token", {"team_id": team_id, "public_key": public,
                                                         "nonce": challenge["nonce"], "signature": signature},
                                source=source)
    if status != 200:
        raise RuntimeError(f"token: {status} {granted}")
    return granted.get("result", granted)["token"]


def team(user, args, stdin="", env=None, timeout=120):
    """`tovrel team ARGS` as `user`, with a HOME of its own."""
    e = dict(os.environ)
    e["HOME"] = os.path.join(WORK, user)
    os.makedirs(e["HOME"], exist_ok=True)
    e.update(env or {})
    return subprocess.run([TOVREL, "team", *args], input=stdin, capture_output=True, text=True, env=e,
                          timeout=timeout)


def wait_for(predicate, seconds=60, step=0.2):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def operator(command):
    """One command on the node's operator socket and its answer line."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(60)
    s.connect(os.path.join(NODE, "relay", "admin.sock"))
    s.sendall((json.dumps(command) + "\n").encode())
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.decode().strip()


class Run:
    """An agent's run of `tovrel team run` that the owner's host releases, whose command keeps
    the run open until `close()`; its environment (placeholders, proxy routes) is read from
    what the command wrote."""

    def __init__(self, item_names, purpose="check the service"):
        ctx = context()
        self.host = _host()
        ids = ",".join(ctx["items"][n]["id"] for n in item_names)
        agent_home = os.path.join(WORK, "agent")
        os.makedirs(agent_home, exist_ok=True)
        self.env_file = os.path.join(agent_home, f"run-{time.monotonic_ns()}.env")
        self.stop_file = self.env_file + ".stop"
        e = dict(os.environ, HOME=agent_home, TOVREL_RELAY_URL=ctx["origin"], TOVREL_RELAY_PIN=ctx["pin"],
                 TOVREL_TOKEN=ctx["agent_token"])
        script = f"env > '{self.env_file}.tmp' && mv '{self.env_file}.tmp' '{self.env_file}'; " \
                 f"while [ ! -e '{self.stop_file}' ]; do sleep 0.2; done"
        self.proc = subprocess.Popen([TOVREL, "team", "run", "--items", ids, "--purpose", purpose, "--request", purpose,
                                      "--wait", "120", "--", "sh", "-c", script],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=e)
        if not wait_for(lambda: os.path.exists(self.env_file) or self.proc.poll() is not None, 150):
            raise RuntimeError("the run did not start")
        if not os.path.exists(self.env_file):
            raise RuntimeError("the run failed: " + self.proc.stderr.read())
        self.env = {}
        for line in open(self.env_file):
            name, _, value = line.rstrip("\n").partition("=")
            self.env[name] = value
        os.unlink(self.env_file)

    def route(self, name):
        """The proxy path of item `name`'s variable, without the origin."""
        url = self.env["TOVREL_BASE_" + context()["items"][name]["env"]]
        return url[url.index("/p/"):]

    def session_key(self):
        for value in self.env.values():
            if "/p/" in value:
                return value.split("/p/")[1].split("/")[0]
        return None

    def close(self):
        open(self.stop_file, "w").close()
        out, err = self.proc.communicate(timeout=120)
        os.unlink(self.stop_file)
        return self.proc.returncode, out, err


_host_proc = None


def _stop_host():
    if _host_proc is not None and _host_proc.poll() is None:
        _host_proc.terminate()
        try:
            _host_proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            _host_proc.kill()


atexit.register(_stop_host)


def _host():
    """The owner's `tovrel team host --dialog`, started once; the stand-in dialog releases."""
    global _host_proc
    if _host_proc is None:
        e = dict(os.environ, HOME=os.path.join(WORK, "ada"))
        _host_proc = subprocess.Popen([TOVREL, "team", "host", "--dialog"], stdout=subprocess.DEVNULL,
                                      stderr=open(os.path.join(WORK, "host.log"), "a"), env=e)
        wait_for(lambda: "tovrel-team host: team Research at" in open(os.path.join(WORK, "host.log")).read(), 60)
    return _host_proc


def upstream_log():
    path = os.path.join(WORK, "upstream.log")
    if not os.path.exists(path):
        return []
    return [json.loads(line) for line in open(path)]


def client_hello():
    """The bytes of a real TLS ClientHello, to trickle."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_side=False)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def trickle(sock, data, every, stop):
    """Sends `data` one byte every `every` s until the server lets go: the seconds it held
    on, or None when `stop` was set first or all was sent."""
    start = time.monotonic()
    for byte in data:
        try:
            sock.sendall(bytes([byte]))
        except OSError:
            return time.monotonic() - start
        if stop.wait(every):
            return None
        sock.setblocking(False)
        try:
            if sock.recv(1) == b"":
                return time.monotonic() - start
        except BlockingIOError:
            pass
        except OSError:
            return time.monotonic() - start
        finally:
            sock.setblocking(True)
    return None


def open_many(connect_one, sources, per_source):
    """`per_source` connections from each source address; those that could be made."""
    out = []
    for source in sources:
        for _ in range(per_source):
            try:
                out.append(connect_one(source))
            except Exception:
                pass
    return out

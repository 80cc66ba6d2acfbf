#!/usr/bin/python3
"""A paired iPhone as the Mac's companion API sees it, written from the wire formats alone.

Each call runs one step and prints one JSON line. The phone's keys live in a state file
(0600) between steps; the pairing link arrives on standard input, never in arguments.

  pair STATE            link on stdin: make keys, send the pairing request
  poll STATE            the pairing status
  get STATE PATH        a signed GET (/v1/status, /v1/inbox)
  approve STATE RUN_ID  recompute the run's digest from the inbox, sign and approve once
  attacks STATE         a replayed nonce, a skewed clock and a broken signature
"""

import base64
import hashlib
import hmac
import json
import os
import secrets
import socket
import ssl
import struct
import sys
import time
import urllib.parse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def unb64url(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def point(key) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def sign(key, text: str) -> str:
    return b64url(key.sign(text.encode(), ec.ECDSA(hashes.SHA256())))


def load(path):
    with open(path) as f:
        state = json.load(f)
    for name in ("request", "approval"):
        state[name] = serialization.load_pem_private_key(state[name].encode(), None)
    return state


def save(path, state):
    out = dict(state)
    for name in ("request", "approval"):
        out[name] = state[name].private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()).decode()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(out, f)


def exchange(state, raw: bytes) -> dict:
    """One request over TLS to the Mac, whose certificate is pinned by its SHA-256."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    with socket.create_connection((state["host"], state["port"]), timeout=10) as tcp:
        with context.wrap_socket(tcp) as tls:
            leaf = tls.getpeercert(binary_form=True)
            if b64url(hashlib.sha256(leaf).digest()) != state["fingerprint"]:
                raise SystemExit("the Mac's certificate does not match the pairing link")
            tls.sendall(raw)
            answer = b""
            while True:
                try:
                    chunk = tls.recv(4096)
                except ssl.SSLError:
                    break
                if not chunk:
                    break
                answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    return {"status": status, "body": json.loads(body) if body else None}


def request(method, path, headers, body=b""):
    lines = [f"{method} {path} HTTP/1.1", "host: mac"] + [f"{k}: {v}" for k, v in headers.items()]
    if body:
        lines.append(f"content-length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def signed(state, method, path, body=b"", at=None, nonce=None, break_signature=False):
    at = int(time.time()) if at is None else at
    nonce = nonce or secrets.token_bytes(16)
    text = "\n".join(["tovrel-companion-request-v1", method, path, state["device_id"], str(at), b64url(nonce),
                      hashlib.sha256(body).hexdigest()])
    signature = state["request"].sign(text.encode(), ec.ECDSA(hashes.SHA256()))
    if break_signature:
        signature = signature[:-1] + bytes([signature[-1] ^ 1])
    headers = {"x-tovrel-device": state["device_id"], "x-tovrel-time": str(at), "x-tovrel-nonce": b64url(nonce),
               "x-tovrel-signature": b64url(signature)}
    return request(method, path, headers, body)


def lp(data) -> bytes:
    data = data.encode() if isinstance(data, str) else data
    return struct.pack(">Q", len(data)) + data


def run_digest(run) -> str:
    out = lp("tovrel-companion-run-v1") + struct.pack(">Q", int(run["id"])) + lp(run["agent"])
    out += struct.pack(">Q", len(run["command"])) + b"".join(lp(w) for w in run["command"])
    out += lp(run["cwd"])
    out += struct.pack(">Q", len(run["env_names"])) + b"".join(lp(w) for w in run["env_names"])
    for field in ("purpose", "risk", "user_request", "request_source", "agent_request"):
        out += lp(run[field])
    remember = run["remember"]
    if remember is None:
        out += b"\x00"
    else:
        out += b"\x01" + lp(remember["pattern"]) + struct.pack(">II", remember["approvals"], remember["needed"])
    return hashlib.sha256(out).hexdigest()


def pair(path):
    link = urllib.parse.urlparse(sys.stdin.read().strip())
    query = dict(urllib.parse.parse_qsl(link.query))
    state = {"host": query["h"], "port": int(query["p"]), "fingerprint": query["f"],
             "mac_name": unb64url(query["n"]).decode(), "device_id": secrets.token_hex(16),
             "device_name": "Test iPhone", "request": ec.generate_private_key(ec.SECP256R1()),
             "approval": ec.generate_private_key(ec.SECP256R1())}
    text = "\n".join(["tovrel-companion-pair-v1", state["device_id"], state["device_name"],
                      b64url(point(state["request"])), b64url(point(state["approval"]))])
    proof = hmac.new(unb64url(query["s"]), text.encode(), hashlib.sha256).digest()
    state["proof"] = b64url(proof)
    body = json.dumps({"v": 1, "device_id": state["device_id"], "device_name": state["device_name"],
                       "request_key": b64url(point(state["request"])),
                       "approval_key": b64url(point(state["approval"])),
                       "request_key_signature": sign(state["request"], text),
                       "approval_key_signature": sign(state["approval"], text), "proof": state["proof"]}).encode()
    save(path, state)
    return exchange(state, request("POST", "/v1/pair", {}, body))


def approve(state, run_id):
    inbox = exchange(state, signed(state, "GET", "/v1/inbox"))["body"]
    run = next(r for r in inbox["runs"] if r["id"] == run_id)
    digest = run_digest(run)
    if digest != run["digest"]:
        return {"status": 0, "body": {"mismatch": [digest, run["digest"]]}}
    at = int(time.time())
    text = "\n".join(["tovrel-companion-approve-v1", state["device_id"], "approve", run_id, digest, str(at)])
    body = json.dumps({"digest": digest, "remember": False, "time": at,
                       "approval_signature": sign(state["approval"], text)}).encode()
    return exchange(state, signed(state, "POST", f"/v1/runs/{run_id}/approve", body))


def attacks(state):
    once = signed(state, "GET", "/v1/status")
    first = exchange(state, once)
    replay = exchange(state, once)
    skewed = exchange(state, signed(state, "GET", "/v1/status", at=int(time.time()) + 120))
    forged = exchange(state, signed(state, "GET", "/v1/status", break_signature=True))
    code = lambda answer: (answer["body"] or {}).get("error", {}).get("code")
    return {"first": first["status"], "replay": code(replay), "skew": code(skewed),
            "skew_message": skewed["body"]["error"]["message"], "forged": code(forged)}


def main():
    step, path = sys.argv[1], sys.argv[2]
    if step == "pair":
        out = pair(path)
    else:
        state = load(path)
        if step == "poll":
            out = exchange(state, request("GET", f"/v1/pair/{state['device_id']}", {"x-tovrel-pair-proof": state["proof"]}))
        elif step == "get":
            out = exchange(state, signed(state, "GET", sys.argv[3]))
        elif step == "approve":
            out = approve(state, sys.argv[3])
        elif step == "attacks":
            out = attacks(state)
        else:
            raise SystemExit(f"unknown step {step}")
    print(json.dumps(out))


if __name__ == "__main__":
    main()

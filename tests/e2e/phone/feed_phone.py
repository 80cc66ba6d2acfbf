#!/usr/bin/python3
"""The owner's iPhone as the end-to-end tests play it: an independent client that knows
only the wire formats. It keeps its two P-256 keys (signing and answering) in a private
folder, opens this computer's sealed feed with the question key, signs and seals the removal of
an exception, answers an access-request card, and opens the Mac's settle bodies. The test carries the relay records to and
from it as JSON on standard input and output.

Usage: phone.py DIR COMMAND, with a JSON request on stdin; the commands are keygen,
open-feed, remove, open-settle (feed actions), open-card, answer-access,
open-access-settle (access requests) and open-question-settle (connect cards).
"""
import base64
import hashlib
import json
import os
import secrets
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def label(*parts) -> bytes:
    return b"\0".join(str(p).encode() for p in parts)


def key_id(key: bytes) -> str:
    return hashlib.sha256(key).digest()[:8].hex()


def load_key(folder: str, name: str):
    with open(os.path.join(folder, name + ".pem"), "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def point(key) -> str:
    return key.public_key().public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.UncompressedPoint).hex()


def keygen(folder, _request):
    out = {}
    for name in ("sign", "answer"):
        key = ec.generate_private_key(ec.SECP256R1())
        path = os.path.join(folder, name + ".pem")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        out[name] = point(key)
    return out


def open_feed(_folder, request):
    key = bytes.fromhex(request["key"])
    record = request["record"]
    if record["key_id"] != key_id(key):
        raise SystemExit("the feed is sealed under another key")
    aad = label("tovrel-feed-v1", "feed", request["team"], record["device_id"], record["seq"], record["key_id"])
    plain = ChaCha20Poly1305(key).decrypt(unb64(record["nonce"]), unb64(record["ciphertext"]), aad)
    if not plain.endswith(b"\n"):
        raise SystemExit("a feed ends with a newline")
    feed = json.loads(plain)
    if feed["seq"] != record["seq"]:
        raise SystemExit("the feed names another sequence number")
    return feed


def names_digest(agent: str, title: str, device: str) -> str:
    return hashlib.sha256(label(agent, title, device)).hexdigest()


def remove(folder, request):
    """The removal of one exception shown in the feed, signed with the key its kind needs."""
    key = bytes.fromhex(request["key"])
    feed = request["feed"]
    agent = feed["agents"][request["agent"]]
    exception = agent["exceptions"][request["exception"]]
    action_id = b64(secrets.token_bytes(16))
    names = names_digest(agent["name"], exception["item_title"], feed["mac"]["name"])
    lines = ["tovrel-feed-action-v2", request["self"], feed["mac"]["device"], request["team"], action_id,
             "remove_exception:%s:%s:%s:%d" % (agent["id"], exception["item"], exception["kind"],
                                               exception["created_at"]),
             str(feed["seq"]), str(request["time"]), "names:" + names]
    signer = load_key(folder, "sign" if exception["kind"] == "only" else "answer")
    signature = signer.sign("\n".join(lines).encode(), ec.ECDSA(hashes.SHA256()))
    body = {"v": 2, "action_id": action_id, "by": request["self"], "to": feed["mac"]["device"],
            "kind": "remove_exception", "agent": agent["id"], "item": exception["item"],
            "exception": {"kind": exception["kind"], "created_at": exception["created_at"]},
            "feed_seq": feed["seq"], "time": request["time"], "names": names, "signature": b64(signature)}
    kid = key_id(key)
    nonce = secrets.token_bytes(12)
    aad = label("tovrel-feed-v1", "action", request["team"], action_id, kid, request["from_device"],
                request["to_device"])
    sealed = ChaCha20Poly1305(key).encrypt(nonce, json.dumps(body, separators=(",", ":")).encode(), aad)
    return {"v": 1, "action_id": action_id, "to_device": request["to_device"], "key_id": kid, "nonce": b64(nonce),
            "ciphertext": b64(sealed)}


def open_settle(_folder, request):
    key = bytes.fromhex(request["key"])
    settle = request["settle"]
    aad = label("tovrel-feed-v1", "settle", request["team"], request["action_id"], settle["key_id"],
                request["outcome"])
    plain = ChaCha20Poly1305(key).decrypt(unb64(settle["nonce"]), unb64(settle["ciphertext"]), aad)
    return json.loads(plain)


def open_signed(key: bytes, sealed: dict, aad: bytes, part: str) -> dict:
    """A body this computer signed and sealed: the wrapper, with its body read as JSON."""
    plain = ChaCha20Poly1305(key).decrypt(unb64(sealed["nonce"]), unb64(sealed["ciphertext"]), aad)
    signed = json.loads(plain)
    if signed["protocol"] != "tovrel-access-request" or signed["part"] != part:
        raise SystemExit("not a signed " + part)
    body = unb64(signed["body"])
    domain = b"tovrel-access-request-%s-v1\0" % part.encode()
    digest = hashlib.sha256(domain + len(body).to_bytes(4, "big") + body).hexdigest()
    if digest != signed["digest"]:
        raise SystemExit("the body digest does not match")
    return {"body": json.loads(body), "digest": digest}


def open_card(_folder, request):
    key = bytes.fromhex(request["key"])
    q = request["question"]
    aad = label("tovrel-question-v1", "card", request["team"], q["qid"], q["key_id"], q["to"], q["expires_at"])
    return open_signed(key, q, aad, "card")


def field(text: str) -> bytes:
    data = text.encode()
    return len(data).to_bytes(4, "big") + data


def answer_access(folder, request):
    """A signed answer to an access-request card, sealed for the relay's answer route."""
    key = bytes.fromhex(request["key"])
    card, digest, kind = request["card"], request["digest"], request["kind"]
    message = b"tovrel-access-request-answer-v1\0"
    for text in (card["vault_id"], card["team_id"], card["qid"], card["request_id"], card["asker"]["device"],
                 request["self"], kind):
        message += field(text)
    message += bytes.fromhex(digest) + card["expires_at"].to_bytes(8, "big") + request["time"].to_bytes(8, "big")
    signer = load_key(folder, "answer" if kind == "allow_once" else "sign")
    answer = {"protocol": "tovrel-access-request", "v": 1, "part": "answer", "qid": card["qid"],
              "request_id": card["request_id"], "asker": card["asker"]["device"], "by": request["self"],
              "kind": kind, "digest": digest, "expires_at": card["expires_at"], "time": request["time"],
              "signature": b64(signer.sign(message, ec.ECDSA(hashes.SHA256())))}
    kid = key_id(key)
    nonce = secrets.token_bytes(12)
    aad = label("tovrel-question-v1", "answer", request["team"], card["qid"], kid, request["from_device"])
    sealed = ChaCha20Poly1305(key).encrypt(nonce, json.dumps(answer, separators=(",", ":")).encode(), aad)
    return {"v": 1, "key_id": kid, "nonce": b64(nonce), "ciphertext": b64(sealed)}


def open_access_settle(_folder, request):
    key = bytes.fromhex(request["key"])
    q = request["question"]
    aad = label("tovrel-question-v1", "settle", request["team"], q["qid"], q["key_id"])
    return open_signed(key, q["settle"], aad, "settle")


def open_question_settle(_folder, request):
    """The plain settle body of a question this computer asked, such as a connect card."""
    key = bytes.fromhex(request["key"])
    q = request["question"]
    aad = label("tovrel-question-v1", "settle", request["team"], q["qid"], q["key_id"])
    settle = q["settle"]
    return json.loads(ChaCha20Poly1305(key).decrypt(unb64(settle["nonce"]), unb64(settle["ciphertext"]), aad))


COMMANDS = {"keygen": keygen, "open-feed": open_feed, "remove": remove, "open-settle": open_settle,
            "open-card": open_card, "answer-access": answer_access, "open-access-settle": open_access_settle,
            "open-question-settle": open_question_settle}


def main():
    folder, command = sys.argv[1], sys.argv[2]
    request = json.loads(sys.stdin.read() or "{}")
    json.dump(COMMANDS[command](folder, request), sys.stdout)


if __name__ == "__main__":
    main()

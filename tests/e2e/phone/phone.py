#!/usr/bin/python3
"""The owner's iPhone as the relay sees it, for the end-to-end tests.

It signs in to the relay as one device of the questions team, waits for a question of the
owner's Mac, opens its sealed card with the question key, answers with a signed and sealed
answer, and waits for the Mac's sealed settle body. Everything it sends is built from the
wire formats alone.

Arguments: relay origin, team id, this device's relay id, this device's trusted-device uuid,
the answer kind (any of the twelve), and for "deny_with_comment" the comment, for
"correct_environment" the environment and the item id as "production:12".
Secrets arrive on stdin, one per line, as hex: the question key, the sign-in key (PKCS#8
DER) and the answer key (PKCS#8 DER). A correction leaves the run waiting: the phone then
reads the kind of its next answer to the same card from stdin. Each finished step is
printed as one JSON line on stdout.
"""

import base64
import json
import os
import sys
import time
import urllib.error
import urllib.request

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

WAIT = 20  # seconds of one long poll


def b64u(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64u(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def label(*parts) -> bytes:
    return b"\0".join(p if isinstance(p, bytes) else str(p).encode() for p in parts)


def say(**fields):
    print(json.dumps(fields), flush=True)


class Relay:
    def __init__(self, origin: str):
        self.origin = origin.rstrip("/")
        self.token = None

    def call(self, method: str, path: str, body=None, timeout=WAIT + 10):
        data = None if body is None else json.dumps(body, separators=(",", ":")).encode()
        request = urllib.request.Request(self.origin + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if self.token:
            request.add_header("Authorization", "Bearer " + self.token)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                reply = json.loads(answer.read())
        except urllib.error.HTTPError as refusal:
            raise SystemExit(f"{method} {path}: {refusal.code} {refusal.read()[:300]!r}")
        return reply.get("result", reply)

    def sign_in(self, team: str, key: ec.EllipticCurvePrivateKey):
        point = key.public_key().public_bytes(serialization.Encoding.X962,
                                              serialization.PublicFormat.UncompressedPoint)
        public = b64u(point)
        challenge = self.call("POST", "/v1/auth/challenge", {"team_id": team, "public_key": public})
        origin = challenge.get("origin", self.origin).rstrip("/")
        message = label("tovrel-relay sign-in v1", origin, team, public, challenge["nonce"])
        signature = key.sign(message, ec.ECDSA(hashes.SHA256()))
        granted = self.call("POST", "/v1/auth/token", {"team_id": team, "public_key": public,
                                                       "nonce": challenge["nonce"], "signature": b64u(signature)})
        self.token = granted["token"]


# Answers that allow something are signed with the answer key, which the phone uses only
# after Face ID; the others with the sign-in key. A correction towards development counts as
# one that allows something.
APPROVING = ("approve", "approve_as_development", "approve_as_production", "approve_once", "approve_in_project",
             "allow_production")
# The answers a card offers by its valid answers, beside the plain ones every card has.
OFFERED = {"approve_once": "once", "never_for_agent": "never_for_agent", "always_ask_for_agent": "always_ask_for_agent",
           "disconnect": "disconnect"}


def choice_of(kind: str, question: dict, comment: str):
    """The answer's line in the signed text and its body fields beyond the kind."""
    unconfirmed = sum(1 for item in question["items"] if item["unconfirmed"])
    if kind == "correct_environment":
        environment, item_id = comment.split(":")
        offered = "correct_environment" in question["valid_answers"] and any(
            item["item_id"] == item_id and item["unconfirmed"] for item in question["items"])
        if not offered:
            raise SystemExit(f"the card does not offer correcting item {item_id}")
        return f"correct_environment:{environment}:{item_id}", {"item_id": item_id, "environment": environment}
    if kind in ("deny", "deny_with_comment"):
        offered = True
    elif kind in ("approve_as_development", "approve_as_production"):
        offered = unconfirmed > 0
    elif kind == "approve":
        offered = unconfirmed != 1
    elif kind in ("approve_in_project", "allow_production"):
        word = "in_project" if kind == "approve_in_project" else "production"
        offered = question.get("project") is not None and f"{word}:{question['action']}" in question["valid_answers"]
    else:
        offered = OFFERED.get(kind) in question["valid_answers"]
    if not offered:
        raise SystemExit(f"the card does not offer {kind}")
    if kind == "deny_with_comment":
        return "deny_with_comment:" + b64u(comment.encode()), {"comment": comment}
    if kind in ("approve_in_project", "allow_production"):
        action, project = question["action"], question["project"]["key"]
        return f"{kind}:{action}:{project}", {"action": action, "project_key": project}
    return kind, {}


def main():
    origin, team, device_id, uuid, kind = sys.argv[1:6]
    comment = sys.argv[6] if len(sys.argv) > 6 else ""
    question_key = bytes.fromhex(sys.stdin.readline().strip())
    sign_key = serialization.load_der_private_key(bytes.fromhex(sys.stdin.readline().strip()), None)
    answer_key = serialization.load_der_private_key(bytes.fromhex(sys.stdin.readline().strip()), None)
    key_id = __import__("hashlib").sha256(question_key).digest()[:8].hex()
    aead = ChaCha20Poly1305(question_key)

    relay = Relay(origin)
    relay.sign_in(team, sign_key)
    say(step="signed_in")

    question = None
    since = 0
    deadline = time.monotonic() + 60
    while question is None and time.monotonic() < deadline:
        listed = relay.call("GET", f"/v1/questions?since={since}&wait={WAIT}")
        since = listed.get("seq", since)
        for record in listed.get("questions", []):
            if record.get("state") == "open" and record["key_id"] == key_id:
                question = record
    if question is None:
        raise SystemExit("no question arrived")
    qid = question["qid"]
    aad = label("tovrel-question-v1", "card", team, qid, key_id, question["to"], question["expires_at"])
    card = json.loads(aead.decrypt(unb64u(question["nonce"]), unb64u(question["ciphertext"]), aad))
    say(step="card", qid=qid, agent=card["run"]["agent"], answers=card["question"]["valid_answers"])

    answered_at = 0
    while True:
        line, fields = choice_of(kind, card["question"], comment)
        # A device's later answer to the same card counts only with a later time.
        answered_at = max(int(time.time()), answered_at + 1)
        signed = "\n".join(["tovrel-question-answer-v1", uuid, team, qid, line, card["digest"], str(answered_at)])
        towards_development = kind == "correct_environment" and fields["environment"] == "development"
        signer = answer_key if kind in APPROVING or towards_development else sign_key
        signature = signer.sign(signed.encode(), ec.ECDSA(hashes.SHA256()))
        body = {"v": 1, "qid": qid, "by": uuid, "kind": kind, **fields, "digest": card["digest"], "time": answered_at,
                "signature": b64u(signature)}
        nonce = os.urandom(12)
        sealed = aead.encrypt(nonce, json.dumps(body, separators=(",", ":")).encode(),
                              label("tovrel-question-v1", "answer", team, qid, key_id, device_id))
        relay.call("POST", f"/v1/questions/{qid}/answers",
                   {"v": 1, "key_id": key_id, "nonce": b64u(nonce), "ciphertext": b64u(sealed)})
        say(step="answered", qid=qid, kind=kind)
        if kind != "correct_environment":
            break
        kind, comment = sys.stdin.readline().strip(), ""
        if not kind:
            return

    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        listed = relay.call("GET", "/v1/questions?since=0&wait=2")
        for record in listed.get("questions", []):
            if record["qid"] == qid and record.get("settle"):
                settle = record["settle"]
                text = aead.decrypt(unb64u(settle["nonce"]), unb64u(settle["ciphertext"]),
                                    label("tovrel-question-v1", "settle", team, qid, key_id))
                settled = json.loads(text)
                say(step="settled", outcome=settled["outcome"], kind=settled.get("kind"),
                    device_kind=settled.get("device_kind"))
                return
        time.sleep(0.2)
    raise SystemExit("the question was not settled")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The owner's phone as it joins a vault's questions team through a relay device link.

An independent client: it knows only the link text, the relay's device-link route and the
sealed hand-off's format, never the Mac's code. It reads one JSON command per line on
standard input and answers each with one JSON line on standard output:

  {"link": TEXT}        parse the pairing link, ask the relay to join with a new key and
                        answer with its key, its device name and the six safety words;
                        with "via": "HOST:PORT" the link's tailnet address is reached
                        through that Tailscale Serve forward, which wants the PROXY line
                        Serve writes, naming the phone's own tailnet address "from"
  {"sealed": {...}}     open the sealed hand-off and answer with what it carries
  {"join_again": true}  ask to join once more with the same link and a fresh key
  {"sign_key": true}    hand out the joined key (PKCS#8, base64url), for a test's relay
                        reads in this device's name
"""
import base64
import hashlib
import hmac
import http.client
import json
import socket
import ssl
import sys
import urllib.parse
import urllib.error
import urllib.request

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

WORDS = "acid acorn actor adult agent alarm album alert alpha amber angle apple april arena armor arrow atlas attic audio aunt autumn award bacon badge bagel baker bamboo banana band barn basil basket beach beard beaver bell berry bike bird blade blaze bloom board boat bonus book boot bottle brain branch bread brick bridge broom brush bubble bucket cabin cable cactus camel camera candle canoe canyon carbon carpet carrot castle cave cedar cello chalk cherry chess chief cider circle cliff cloud clover coast cobra cocoa comet coral cotton cousin coyote crane crayon cream cube cup daisy dancer delta desert dinner disk doctor domino donkey door dragon dream drum eagle earth echo elbow ember engine falcon fence ferry fiber field finch flag flame flute forest fossil fox frost galaxy garden garlic gecko giant ginger globe goat gold grape gravel guitar hammer harbor harp hazel helmet heron hippo honey hornet hotel husky igloo island ivory jacket jaguar jelly jungle kayak kettle kiwi koala ladder lagoon laser lemon lilac lime lion lizard locket lotus lunar magnet mango maple marble meadow melon meteor mint mirror monkey moose mosaic muffin nectar needle nest noodle oasis ocean olive onion orange orbit orchid otter owl oyster paddle panda paper parrot peach peanut pearl pebble pencil pepper piano pilot pine planet plum pocket pony poppy potato prism puzzle quartz quill rabbit radar radio raven ribbon river robin rocket rose ruby saddle salmon sandal satin scarf seal shark shell sled snail solar spoon squid stamp star stone sugar swan tango tiger topaz tulip whale wolf zebra".split()
assert len(WORDS) == 256

ECDH_INFO = b"tovrel-connect-ecdh-v2"
SAFETY_LABEL = b"tovrel-connect-safety-v2\x00"
HANDOFF_LABEL = b"tovrel-connect-handoff-v2"
HANDOFF_KEY_ID = "c011ec7000000001"
DISPLAY_NAME = "Ada's iPhone"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    if "=" in text:
        raise ValueError("padding")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def point(key):
    return key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def compressed(key):
    return key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)


class Phone:
    def __init__(self):
        self.link = None
        self.via = None

    def parse(self, text):
        text = text.strip(" \t\n\f\r")
        base, mark, handoff = text.partition("&handoff=")
        if not mark:
            raise ValueError("no hand-off in the link")
        version, qid, secret, channel_key = handoff.split(".")
        if version != "2":
            raise ValueError("unknown hand-off version")
        origin, _, code = base.partition("/link#")
        code = code.split("&")[0]
        # "tovrel_lnk_" + team id (12 characters) + "_" + 64 hex digits.
        team = code[len("tovrel_lnk_"):len("tovrel_lnk_") + 12]
        self.link = {"base": base, "origin": origin, "code": code, "team": team, "qid": qid,
                     "secret": unb64url(secret), "channel_key": unb64url(channel_key)}
        if len(self.link["secret"]) != 32 or len(self.link["channel_key"]) != 65:
            raise ValueError("bad hand-off sizes")

    def ask_to_join(self, key):
        name = DISPLAY_NAME + " ~" + b64url(compressed(self.answer_key))
        body = json.dumps({"code": self.link["code"], "device_name": name, "public_key": b64url(point(key))}).encode()
        if self.link["origin"].startswith("https://"):
            return self.ask_pinned(body) + (name,)
        request = urllib.request.Request(self.link["origin"] + "/v1/devices/link", data=body,
                                         headers={"Content-Type": "application/json"}, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=20) as answer:
                return answer.status, json.loads(answer.read()), name
        except urllib.error.HTTPError as refused:
            return refused.code, json.loads(refused.read() or b"{}"), name

    def ask_pinned(self, body):
        # A node's own certificate: trusted only when its SHA-256 is the link's pin.
        pin = next((p[4:] for p in self.link["base"].split("&") if p.startswith("pin=")), None)
        if pin is None:
            raise ValueError("an https link without a pin")
        place = urllib.parse.urlsplit(self.link["origin"])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection(place.hostname, place.port or 443, timeout=20, context=context)
        if self.via is None:
            connection.connect()
        else:
            host, _, port = self.via["address"].rpartition(":")
            raw = socket.create_connection((host, int(port)), timeout=20)
            raw.sendall(f"PROXY TCP4 {self.via['from']} {place.hostname} 50000 {place.port or 443}\r\n".encode())
            connection.sock = context.wrap_socket(raw)
        if hashlib.sha256(connection.sock.getpeercert(binary_form=True)).digest() != unb64url(pin):
            raise ValueError("the node's certificate is not the link's pin")
        connection.request("POST", "/v1/devices/link", body=body, headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        return answer.status, json.loads(answer.read() or b"{}")

    def shared_key(self):
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), self.link["channel_key"])
        agreed = self.sign_key.exchange(ec.ECDH(), peer)
        return HKDF(algorithm=hashes.SHA256(), length=32, salt=self.link["secret"], info=ECDH_INFO).derive(agreed)

    def aad(self):
        parts = [self.link["base"], self.link["team"], self.link["qid"], b64url(self.link["channel_key"]),
                 b64url(point(self.sign_key)), self.name]
        return HANDOFF_LABEL + b"".join(b"\x00" + p.encode() for p in parts)

    def words(self):
        tag = hmac.new(self.shared_key(), SAFETY_LABEL + self.aad(), hashlib.sha256).digest()
        return " ".join(WORDS[b] for b in tag[:6])

    def join(self, text):
        self.parse(text)
        self.sign_key = ec.generate_private_key(ec.SECP256R1())
        self.answer_key = ec.generate_private_key(ec.SECP256R1())
        status, answer, self.name = self.ask_to_join(self.sign_key)
        return {"status": status, "relay_words": (answer.get("result") or {}).get("safety", ""),
                "public_key": b64url(point(self.sign_key)), "device_name": self.name, "words": self.words()}

    def open(self, sealed):
        if sealed["key_id"] != HANDOFF_KEY_ID:
            return {"error": "another key id"}
        plain = ChaCha20Poly1305(self.shared_key()).decrypt(unb64url(sealed["nonce"]), unb64url(sealed["ciphertext"]),
                                                           self.aad())
        handoff = json.loads(plain)
        if bytes(handoff["recipient"]) != point(self.sign_key):
            return {"error": "the hand-off is for another device"}
        return {"handoff": handoff}

    def join_again(self):
        status, answer, _ = self.ask_to_join(ec.generate_private_key(ec.SECP256R1()))
        return {"status": status, "code": (answer.get("error") or {}).get("code", "")}


def main():
    phone = Phone()
    for line in sys.stdin:
        command = json.loads(line)
        if "link" in command:
            if "via" in command:
                phone.via = {"address": command["via"], "from": command.get("from", "100.101.102.104")}
            out = phone.join(command["link"])
        elif "sealed" in command:
            out = phone.open(command["sealed"])
        elif "sign_key" in command:
            der = phone.sign_key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption())
            out = {"pkcs8": b64url(der)}
        else:
            out = phone.join_again()
        print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()

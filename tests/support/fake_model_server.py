#!/usr/bin/env python3
# A stand-in for the local model server: it speaks the model server's HTTP API on
# QUELM_HOST:QUELM_PORT, answers every question with a fixed probability, and refuses
# requests without "Authorization: Bearer $QUELM_API_KEY". QUELM_FAKE_MODE changes it:
# "slow" never answers the health check, "exit" ends at once with status 3, "noise"
# answers the health check as something that is not a bouncer.
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

MODE = os.environ.get("QUELM_FAKE_MODE", "")
KEY = os.environ.get("QUELM_API_KEY", "")
if MODE == "exit":
    sys.exit(3)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stdout.write("fake model server: " + (fmt % args) + "\n")
        sys.stdout.flush()

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path != "/health":
            return self.reply(404, {"error": "not found"})
        if MODE == "slow":
            time.sleep(3600)
        if MODE == "noise":
            return self.reply(200, {"hello": "world"})
        self.reply(200, {"status": "ok"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"{}")
        if KEY and self.headers.get("Authorization", "") != "Bearer " + KEY:
            return self.reply(401, {"error": "unauthorized"})
        answers = {name: {"noul": 0.9} for name in body.get("questions", {})}
        self.reply(200, {"answers": answers, "model": "fake-base"})


HTTPServer((os.environ.get("QUELM_HOST", "127.0.0.1"), int(os.environ["QUELM_PORT"])), Handler).serve_forever()

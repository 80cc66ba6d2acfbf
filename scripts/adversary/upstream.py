"""Stand-in services for the node's swap proxy: a public upstream on api.up.example (the
address the runner gives it) that records what it gets and echoes the credential back in
encoded forms, and inside services on loopback and the tailnet address that only count
who reached them. Each request is one JSON line in WORK/upstream.log."""
import base64
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading

work = sys.argv[1]
log_lock = threading.Lock()


def record(where, handler, body):
    with log_lock, open(os.path.join(work, "upstream.log"), "a") as f:
        f.write(json.dumps({"where": where, "method": handler.command, "path": handler.path,
                            "headers": dict(handler.headers.items()), "body": body.decode("latin-1")}) + "\n")


def handler_for(where):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body, extra=None):
            self.send_response(status)
            for name, value in (extra or {}).items():
                self.send_header(name, value)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def serve(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            record(where, self, body)
            token = (self.headers.get("Authorization") or "").removeprefix("Bearer ").encode()
            if self.path.startswith("/redirect"):
                target = self.path.partition("to=")[2] or "https://127.0.0.1/inside"
                return self.answer(302, b"{}", {"Location": target})
            if self.path.startswith("/echo"):
                forms = {"plain": token.decode("latin-1"),
                         "b64": base64.b64encode(token).decode(),
                         "b64_bare": base64.b64encode(token).decode().rstrip("="),
                         "b64url": base64.urlsafe_b64encode(token).decode().rstrip("="),
                         "hex": token.hex(), "HEX": token.hex().upper()}
                return self.answer(200, json.dumps(forms).encode())
            self.answer(200, json.dumps({"where": where, "path": self.path}).encode())

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = serve

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def start(address, where):
    server = Server((address, 443), handler_for(where))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(work, "up.pem"), os.path.join(work, "up.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()


start(os.environ.get("UPSTREAM_ADDR", "1.2.3.4"), "public")
start("127.0.0.1", "loopback")
start(os.environ.get("TAILNET", "100.64.0.7"), "tailnet")
threading.Event().wait()

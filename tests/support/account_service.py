"""A stand-in for the account web service over HTTPS, with a certificate
authority and a server certificate made when it starts.

  account_service.py DIR MODE
DIR receives ca.pem (the authority to trust), the server's key and
certificate, and record.jsonl (one line per request). MODE:
  ok           the authorize page redirects with a fresh one-time code; the
               token endpoint checks the verifier against the challenge (S256),
               the redirect URI and that the code is unused, then answers
               {"api_key": KEY, "account": ...}
  wrong_state  the redirect carries another state
  401          the token endpoint answers 401
  no_api_key   the token endpoint answers {"key": ...}
  short_key    the token endpoint answers a 19-character key
  slow         the token endpoint waits 4 s before answering
Prints "listening on PORT" once it accepts connections. Runs until killed."""
import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

KEY = "rv-signin-" + "0123456789abcdef"


def make_certificates(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "san.ext")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
            "-subj", "/CN=Ravo test authority")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
            "-days", "2", "-extfile", ext)
    return key, cert


def challenge_of(verifier):
    digest = hashlib.sha256(verifier.encode()).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


class Service(http.server.ThreadingHTTPServer):
    daemon_threads = True


def handler_for(mode, record_path):
    lock = threading.Lock()
    codes = {}  # code -> {"challenge", "redirect_uri", "used"}

    def record(entry):
        with lock, open(record_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path != "/desktop/authorize":
                return self.answer(404)
            pairs = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
            query = dict(pairs)
            code = secrets.token_hex(12)
            with lock:
                codes[code] = {"challenge": query.get("code_challenge"), "redirect_uri": query.get("redirect_uri"),
                               "used": False}
            state = query.get("state", "")
            if mode == "wrong_state":
                state = state[:-1] + ("0" if state[-1:] != "0" else "1")
            elif mode == "short_state":
                state = state[:-1]
            elif mode == "long_state":
                state = state + "0"
            elif mode == "empty_state":
                state = ""
            record({"path": url.path, "raw_query": url.query, "names": [n for n, _ in pairs], "query": query,
                    "code": code})
            location = query.get("redirect_uri", "") + "?" + urllib.parse.urlencode({"code": code, "state": state})
            self.answer(302, headers=[("Location", location)])

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length)
            if self.path != "/api/desktop/token":
                return self.answer(404)
            body = json.loads(raw or b"null")
            entry = {"path": self.path, "body": body, "raw_body": raw.decode(), "headers": dict(self.headers)}
            with lock:
                issued = codes.get(body.get("code"))
                verified = bool(issued) and not issued["used"] and \
                    issued["redirect_uri"] == body.get("redirect_uri") and \
                    issued["challenge"] == challenge_of(body.get("code_verifier", ""))
                if issued:
                    issued["used"] = True
            entry["verified"] = verified
            record(entry)
            if mode == "401":
                return self.answer(401, b'{"error":"unauthorized"}', [("Content-Type", "application/json")])
            if mode == "302":
                # A redirect that even carries a key: still no success.
                return self.answer(302, json.dumps({"api_key": KEY}).encode(),
                                   [("Content-Type", "application/json"), ("Location", "/api/desktop/token2")])
            if not verified:
                return self.answer(400, b'{"error":"invalid_grant"}', [("Content-Type", "application/json")])
            if mode == "slow":
                time.sleep(4)
            reply = {"api_key": KEY, "account": "you@example.com"}
            if mode == "no_api_key":
                reply = {"key": KEY}
            elif mode == "short_key":
                reply = {"api_key": KEY[:19]}
            self.answer(200, json.dumps(reply).encode(), [("Content-Type", "application/json")])

    return Handler


def main():
    folder, mode = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    key, cert = make_certificates(folder)
    server = Service(("127.0.0.1", 0), handler_for(mode, os.path.join(folder, "record.jsonl")))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("listening on %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

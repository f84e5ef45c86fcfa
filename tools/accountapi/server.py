#!/usr/bin/python3
"""A test account API: the endpoints the front end's sign-in and account
client use, kept in memory.

server.py --listen HOST:PORT [--accounts FILE] [--otp CODE] [--log FILE]

Accounts (FILE: a JSON list of {"entry", "password", "id", "abilities",
"log_level", optionally "name" and "gamer_tag"}) sign in with their password or with the one-time code; a new
entry registers with the code; "/profile/basic" and "/profile/password"
change the signed-in account. POST /_script {"path": "/data", "status":
403, "body": {...}} makes one endpoint answer that way until it is scripted
again (status 0 clears it); "delay" (seconds) holds each answer of that
path back first, with status 0 the normal answer. Every request is appended to the log as a JSON
line. It also answers CORS preflights, so a page may reach it directly
where the local proxy would stand."""
import argparse, json, secrets, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
accounts = {}  # entry (text) -> record
tokens = {}  # token -> entry
otps = {}  # otpID -> entry
scripts = {}  # path -> (status, body, delay)
options = None


def key(entry):
    return str(entry).strip().lower()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def cors(self):
        origin = self.headers.get("Origin")
        if origin:
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Access-Control-Allow-Credentials", "true")
            self.send_header("Access-Control-Allow-Headers", "Authorization, Content-Type, Accept")
            self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
            self.send_header("Access-Control-Allow-Private-Network", "true")

    def reply(self, status, body=None):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.cors()
        self.end_headers()
        self.wfile.write(data)

    def do_OPTIONS(self):
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.cors()
        self.end_headers()

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n > 65536:
            return None
        raw = self.rfile.read(n) if n else b""
        try:
            return json.loads(raw) if raw else {}
        except ValueError:
            return None

    def signed_in(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        return tokens.get(auth[7:])

    def do_GET(self):
        self.handle_call(None)

    def do_POST(self):
        self.handle_call(self.body())

    def handle_call(self, body):
        path = self.path.split("?")[0]
        if options.log:
            with lock, open(options.log, "a") as f:
                f.write(json.dumps({"method": self.command, "path": path, "body": body,
                                    "auth": bool(self.headers.get("Authorization"))}) + "\n")
        if self.command == "POST" and body is None:
            return self.reply(400, {"code": "bad_request", "message": "the body is not JSON"})
        if path == "/_script":
            with lock:
                if body.get("status") or body.get("delay"):
                    scripts[body["path"]] = (int(body.get("status") or 0), body.get("body"), min(float(body.get("delay") or 0), 30))
                else:
                    scripts.pop(body.get("path"), None)
            return self.reply(200, {})
        with lock:
            scripted = scripts.get(path)
        if scripted:
            status, answer, delay = scripted
            time.sleep(delay)
            if status:
                return self.reply(status, answer)
        with lock:
            return self.route(path, body or {})

    def route(self, path, body):
        if path == "/check":
            entry = key(body.get("entry", ""))
            if not entry:
                return self.reply(422, {"code": "entry_required", "message": "an e-mail address or phone number is needed"})
            return self.reply(200, {"exists": entry in accounts, "type": "email" if "@" in entry else "phone"})
        if path == "/otp":
            entry = key(body.get("entry", ""))
            if not entry:
                return self.reply(422, {"code": "entry_required", "message": "an e-mail address or phone number is needed"})
            otp_id = secrets.token_hex(8)
            otps[otp_id] = entry
            return self.reply(200, {"otpID": otp_id, "message": "code sent"})
        if path == "/register":
            entry = key(body.get("entry", ""))
            if otps.get(body.get("otpID")) != entry or body.get("otp") != options.otp:
                return self.reply(422, {"code": "otp_invalid", "message": "the code is wrong"})
            password = body.get("password", "")
            if not 6 <= len(password) <= 32 or password != body.get("password_confirmation"):
                return self.reply(422, {"code": "password_invalid", "message": "the password is not acceptable"})
            if entry in accounts:
                return self.reply(409, {"code": "entry_taken", "message": "the account exists"})
            accounts[entry] = {"entry": entry, "password": password, "id": 1000 + len(accounts), "abilities": [], "log_level": "info"}
            return self.reply(201, {"created": True})
        if path == "/token":
            entry = key(body.get("entry", ""))
            a = accounts.get(entry)
            ok = a is not None and (
                (body.get("password") and secrets.compare_digest(str(body["password"]), a["password"])) or
                (body.get("otp") == options.otp and otps.get(body.get("otpID")) == entry))
            if not ok:
                return self.reply(422, {"code": "credentials_invalid", "message": "wrong sign-in details"})
            token = secrets.token_urlsafe(24)
            tokens[token] = entry
            return self.reply(200, {"token": token})
        if path == "/token/revoke":
            auth = self.headers.get("Authorization", "")
            tokens.pop(auth[7:], None)
            return self.reply(200, {})
        if path == "/data":
            entry = self.signed_in()
            if entry is None:
                return self.reply(401, {"code": "unauthenticated", "message": "sign in first"})
            a = accounts[entry]
            user = {"id": a["id"], "entry": entry}
            for k in ("name", "gamer_tag"):
                if a.get(k):
                    user[k] = a[k]
            return self.reply(200, {"user": user, "abilities": a.get("abilities", []),
                                    "log_level": a.get("log_level", "info")})
        if path == "/profile/basic":
            entry = self.signed_in()
            if entry is None:
                return self.reply(401, {"code": "unauthenticated", "message": "sign in first"})
            a = accounts[entry]
            if "name" in body:
                a["name"] = str(body["name"])[:64]
            return self.reply(200, {"updated": True})
        if path == "/profile/password":
            entry = self.signed_in()
            if entry is None:
                return self.reply(401, {"code": "unauthenticated", "message": "sign in first"})
            password = body.get("password", "")
            if not 6 <= len(password) <= 32 or password != body.get("password_confirmation"):
                return self.reply(422, {"code": "password_invalid", "message": "the password is not acceptable"})
            accounts[entry]["password"] = password
            return self.reply(200, {"updated": True})
        return self.reply(404, {"code": "not_found", "message": "no such endpoint"})


def main():
    global options
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--accounts")
    p.add_argument("--otp", default="123456")
    p.add_argument("--log")
    options = p.parse_args()
    if options.accounts:
        with open(options.accounts) as f:
            for a in json.load(f):
                accounts[key(a["entry"])] = a
    host, port = options.listen.rsplit(":", 1)
    server = ThreadingHTTPServer((host, int(port)), Handler)
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

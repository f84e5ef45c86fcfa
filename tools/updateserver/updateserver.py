#!/usr/bin/env python3
"""The test update server: HTTPS with a test CA in front of a folder of
release content (channel manifests, signed archives, a release list with
its SHA256SUMS), and a download that stalls; and the release signer.

    updateserver.py DIR
    updateserver.py sign KEY FILE VERSION CHANNEL PLATFORM ARCH

sign prints the artifact fields of FILE as JSON ("size", "digest",
"signature", Base64): the SHA-256 digest and the Ed25519 signature by the
PEM private KEY over the release statement, which names the version, the
channel and the system the archive is published for beside its digest.

Makes DIR/ca.pem (the authority the client is told to trust) and a server
certificate for 127.0.0.1, listens on a free loopback port and prints
"listening PORT". GET /PATH serves DIR/content/PATH (the query is ignored).
GET /stall/NAME answers DIR/content/NAME's headers and its first 16 bytes,
then one more byte per GET /trickle and the rest on GET /finish. Every
request path is appended to DIR/requests.log.
"""
import base64
import hashlib
import http.server
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading

root = sys.argv[1] if len(sys.argv) > 1 else "."
content = os.path.join(root, "content")
lock = threading.Condition()
trickles = 0
finished = False


def make_certificates():
    ca, key = os.path.join(root, "ca.pem"), os.path.join(root, "ca.key")
    if os.path.exists(ca):
        return
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-days", "1", "-subj", "/CN=Velkor update test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", key, "-out", ca)
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-subj", "/CN=update test server", "-keyout", os.path.join(root, "server.key"),
        "-out", os.path.join(root, "server.csr"))
    with open(os.path.join(root, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", os.path.join(root, "server.csr"), "-CA", ca, "-CAkey", key,
        "-CAcreateserial", "-days", "1", "-extfile", os.path.join(root, "server.ext"),
        "-out", os.path.join(root, "server.pem"))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        global trickles, finished
        path = self.path.split("?", 1)[0]
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(path + "\n")
        if path in ("/trickle", "/finish"):
            with lock:
                if path == "/trickle":
                    trickles += 1
                else:
                    finished = True
                lock.notify_all()
            return self.answer(200, b"ok")
        stall = path.startswith("/stall/")
        name = os.path.normpath(path[len("/stall/") if stall else 1:])
        file = os.path.join(content, name)
        if name.startswith("..") or not os.path.isfile(file):
            return self.answer(404, b"not found")
        with open(file, "rb") as f:
            body = f.read()
        if not stall:
            return self.answer(200, body)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[:16])
        self.wfile.flush()
        sent = 16
        with lock:
            while sent < len(body):
                # Bounded: each pass sends a byte or ends with the rest.
                lock.wait_for(lambda: finished or trickles > sent - 16)
                if finished:
                    break
                self.wfile.write(body[sent:sent + 1])
                self.wfile.flush()
                sent += 1
        try:
            self.wfile.write(body[sent:])
            self.wfile.flush()
        except OSError:
            pass

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def statement(version, channel, platform, arch, digest):
    """What a release's signature covers (the updater builds the same text)."""
    if version[:1] in ("v", "V"):
        version = version[1:]
    return ("velkor-release-v1\nversion=%s\nchannel=%s\nplatform=%s\narch=%s\nsha256=%s\n"
            % (version, channel.lower(), platform, arch, digest.hex())).encode()


def sign(key, file, version, channel, platform, arch):
    data = open(file, "rb").read()
    digest = hashlib.sha256(data).digest()
    # Ed25519 signs in one pass, which openssl does only from a file.
    with tempfile.NamedTemporaryFile() as f:
        f.write(statement(version, channel, platform, arch, digest))
        f.flush()
        signed = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", f.name],
                                check=True, capture_output=True).stdout
    b64 = lambda b: base64.b64encode(b).decode()
    return {"size": len(data), "digest": b64(digest), "signature": b64(signed)}


def main():
    if len(sys.argv) == 8 and sys.argv[1] == "sign":
        print(json.dumps(sign(*sys.argv[2:])))
        return
    make_certificates()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(root, "server.pem"), os.path.join(root, "server.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("listening", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

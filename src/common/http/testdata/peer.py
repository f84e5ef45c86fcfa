#!/usr/bin/env python3
"""Test peer of the HTTP and WebSocket clients, on loopback only.

Prints "ws PORT" and "http PORT" once both listen, then serves until stdin
closes. With --cert/--key both servers speak TLS.

WebSocket paths: /echo (first sends "x-test=<X-Test>;ext=<extensions>",
then echoes every binary message), /ping (pings with b"probe", then sends
"pong ok" or "no pong"), /big (sends 2048 bytes), /silent (sends nothing),
/close (closes with 1000 "bye"), /reject (answers 401).
HTTP: POST /sync echoes the body with "X-Seen-Test"; POST /status/N answers
N with no body; GET /last-close gives the close code of the last WebSocket
connection the client closed; POST /hang never answers.
"""
import argparse
import asyncio
import http
import http.server
import ssl
import sys
import threading

import websockets

last_close = {"code": ""}


async def ws_handler(ws, path):
    if path == "/echo":
        ext = ",".join(e.name for e in ws.extensions) or "none"
        await ws.send(f"x-test={ws.request_headers.get('X-Test', '')};ext={ext}".encode())
        try:
            async for msg in ws:
                if isinstance(msg, bytes):
                    await ws.send(msg)
        except websockets.ConnectionClosed:
            pass
    elif path == "/ping":
        waiter = await ws.ping(b"probe")
        try:
            await asyncio.wait_for(waiter, 5)
            await ws.send(b"pong ok")
        except asyncio.TimeoutError:
            await ws.send(b"no pong")
        await ws.wait_closed()
    elif path == "/big":
        await ws.send(b"x" * 2048)
        await ws.wait_closed()
    elif path == "/close":
        await ws.close(1000, "bye")
    else:
        await ws.wait_closed()
    last_close["code"] = str(ws.close_code)


async def process_request(path, headers):
    if path == "/reject":
        return http.HTTPStatus.UNAUTHORIZED, [], b"no\n"
    return None


class HTTPHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        if self.path == "/last-close":
            self.reply(200, last_close["code"].encode())
        else:
            self.reply(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/sync":
            self.reply(200, body, [("X-Seen-Test", self.headers.get("X-Test", "")),
                                   ("X-Seen-Host", self.headers.get("Host", ""))])
        elif self.path.startswith("/status/"):
            self.reply(int(self.path.split("/")[2]))
        elif self.path == "/hang":
            threading.Event().wait(30)
        else:
            self.reply(404)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HTTPHandler)
    httpd.daemon_threads = True
    if ctx:
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    async with websockets.serve(ws_handler, "127.0.0.1", 0, ssl=ctx, max_size=None,
                                process_request=process_request, compression="deflate") as server:
        port = server.sockets[0].getsockname()[1]
        print(f"ws {port}", flush=True)
        print(f"http {httpd.server_address[1]}", flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)
    httpd.shutdown()


asyncio.run(main())

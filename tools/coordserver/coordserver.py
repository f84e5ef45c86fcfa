#!/usr/bin/env python3
"""A coordination server for tests.

Speaks the client link: WebSocket at "/coordinator.Coordinate" (binary
frames, one envelope each) and HTTP POST "/sync" (one envelope each way),
with the envelopes and payloads of the coordination schema, whose classes
protoc generates into --proto-dir. It serves a catalogue it is given and
records every envelope it receives. Written from the protocol's
description, not from the client's code.

Prints "ws PORT", "http PORT" and "control PORT" once it listens; serves
until stdin closes. With --cert/--key the WebSocket and sync servers speak
TLS; the control port is always plain HTTP. All listen on COORDSERVER_HOST
(127.0.0.1 by default). The sync server has a port of its own, so the
client reaches it as an endpoint of its own.

Control (JSON bodies):
  POST /catalog   {"nodes": [...], "regions": [...], "titles": [...],
                   "profiles": [...], "node_groups": [...],
                   "user_data": {...}}  records in the schema's JSON form
                   (user_data one UserData: title and profile states)
  POST /script    {"TYPE_NAME": MODE, ...} per client message type; MODE is
                   "answer" (the default), "none" (never answer), "late:S"
                   (answer after S seconds), "error:TEXT" (SERVER_ERROR,
                   success false), "fail" (the data type, success false),
                   "empty" (HTTP 204 on /sync, no answer on WebSocket); or
                   {"ws": MODE, "http": MODE} for a mode per transport
  POST /push      {"type": "SERVER_MESSAGE_NAME", "record": "Profile",
                   "json": {...}} or {"type": ..., "raw": "text"}: to every
                   WebSocket client; with "count": N (raw only) N pushes at
                   once, in order, the raw text followed by 0 .. N-1
  POST /silent    {} : every open WebSocket connection stops reading (no
                   pongs, no answers); later connections are served
  POST /frame     {"text": "..."} or {"binary_b64": "..."}: one raw frame to
                   every WebSocket client
  POST /close     {"code": 1000, "reason": "bye"}: closes every WebSocket
                   connection with a close frame
  POST /refuse    {"on": true|false}: WebSocket upgrades answered 503 (on)
  POST /credentials {"user_id": ..., "session_id": ..., "routes": N}: the
                   CredentialsPayload of UPDATE_SESSION answers in the
                   schema's JSON form (by default session id "session-1")
  GET  /received  the envelopes received so far: [{"type": NAME,
                   "handle_id": ..., "via": "ws"|"http", "payload": {...}}]
  GET  /headers   the headers of the last WebSocket upgrade
  POST /account   {"data": ANSWER, "name": ANSWER}: how the JSON interface
                   answers GET "/data" (on the sync and WebSocket ports) and
                   POST "/user/name" (sync port); ANSWER is {"status": N,
                   "body": TEXT or a JSON value, "delay": S}. By default
                   "/data" gives a plain user record and "/user/name" 200
                   with the name sent
  GET  /api       the JSON interface's requests so far: [{"method", "path",
                   "headers", "body"}]
  GET_CLIENT_INFO is answered with a ClientInfo whose IP is the request's
  source address (ISP "Test ISP", ASN 64500) unless /answer sets one.
  POST /answer    {"CLIENT_TYPE": {"type": "SERVER_MESSAGE_NAME", "record":
                   "Ticket", "json": {...}}}: the payload of that type's
                   answers, the server version and GeoIP override
                   requests' too (script mode "drop:N" answers N of a type, then
                   drops the link on each later one without an answer); a
                   RoutesPayload without "update" gets the current time as
                   its watermark, as the routes answer does by default

Statistics reports (REPORT_STATS) are recorded with their traces' sample
and event streams inflated and split into varint tuples ("decoded_traces":
[{"samples": [[step, slot, ms], ...], "events": [[step, slot, kind, path],
...]}], steps un-zigzagged), so tests read them through an implementation
of their own.
"""
import argparse
import asyncio
import base64
import http.server
import json
import os
import ssl
import sys
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--proto-dir", required=True)
ap.add_argument("--cert")
ap.add_argument("--key")
args = ap.parse_args()
sys.path.insert(0, args.proto_dir)

import websockets  # noqa: E402
from google.protobuf import json_format  # noqa: E402
from data import coordinator_pb2 as pb  # noqa: E402
from data import stats_pb2 as st  # noqa: E402
import zlib  # noqa: E402

lock = threading.Lock()
catalog = {"nodes": [], "regions": [], "titles": [], "profiles": [], "node_groups": [], "user_data": {}}
script = {}
refuse = False
received = []
last_headers = {}
clients = set()
loop = None

# The answer of each catalogue request: its data type, payload class, list
# field and the catalogue key.
DATA = {
    pb.UPDATE_GET_NODES: (pb.CMD_NODES_DATA, pb.NodesDataPayload, "nodes", "nodes"),
    pb.UPDATE_GET_REGIONS: (pb.CMD_REGIONS_DATA, pb.RegionsDataPayload, "regions", "regions"),
    pb.UPDATE_GET_TITLES: (pb.CMD_TITLES_DATA, pb.TitlesDataPayload, "titles", "titles"),
    pb.UPDATE_GET_PROFILES: (pb.CMD_PROFILES_DATA, pb.ProfilesDataPayload, "profiles", "profiles"),
    pb.UPDATE_GET_NODE_GROUPS: (pb.CMD_NODE_GROUPS_DATA, pb.NodeGroupsDataPayload, "node_groups", "node_groups"),
}
OTHER = {
    pb.UPDATE_SERVER_VERSIONS: pb.CMD_VERSIONS_DATA,
    pb.UPDATE_GET_GEOIP_OVERRIDES: pb.CMD_GEOIP_OVERRIDES_DATA,
    pb.UPDATE_ROUTES_DATA: pb.CMD_ROUTES_DATA,
    pb.UPDATE_USER_DATA: pb.CMD_USER_DATA,
}
PAYLOADS = {
    pb.UPDATE_SESSION: pb.SessionPayload,
    pb.HEARTBEAT: pb.HeartbeatPayload,
    pb.SAVE_PROFILE_STATE: pb.ProfileState,
    pb.SAVE_TITLE_STATE: pb.TitleState,
    pb.VISIT_TITLE: pb.TitleState,
    pb.REPORT_STATS: st.StatsReportPayload,
    pb.GET_CLIENT_INFO: st.ClientInfoRequest,
    pb.REPORT_RELAY_FAILURE: st.RelayFailureReport,
    pb.REPORT_CRASH: st.CrashReport,
    pb.REPORT_PROFILE_LOG: st.ProfileLogReport,
    pb.CREATE_TICKET: pb.CreateTicketPayload,
    pb.GET_TICKET: pb.GetTicketPayload,
    pb.REPLY_TICKET: pb.ReplyTicketPayload,
    pb.REACT_TICKET_MESSAGE: pb.ReactTicketMessagePayload,
    pb.CLOSE_TICKET: pb.CloseTicketPayload,
    pb.TICKET_TYPING: pb.TicketTypingPayload,
    pb.POLL_TICKET_CHANGES: pb.PollTicketChangesPayload,
}
answers = {}
counts = {}
credentials = {"session_id": "session-1"}
account = {"data": {"status": 200, "body": {"user": {"id": "u1", "name": "player"}, "abilities": ["user"]}},
           "name": None}
api_log = []


def api_answer(kind, request_body):
    """(status, body bytes) of the JSON interface, after the scripted delay."""
    with lock:
        mode = account.get(kind)
    if mode is None:
        try:
            name = json.loads(request_body or b"{}").get("name", "")
        except Exception:  # noqa: BLE001 - a body that is not JSON gets an empty name
            name = ""
        mode = {"status": 200, "body": {"name": name}}
    if mode.get("delay"):
        time.sleep(float(mode["delay"]))
    body = mode.get("body", "")
    data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
    return int(mode.get("status", 200)), data


def api_record(method, path, headers, body):
    with lock:
        api_log.append({"method": method, "path": path, "headers": dict(headers),
                        "body": body.decode(errors="replace")})


def varints(data):
    out, v, shift = [], 0, 0
    for b in data:
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            out.append(v)
            v, shift = 0, 0
    return out


def tuples(blob, n):
    """A trace stream inflated (raw DEFLATE) into tuples of n varints, the
    first (the time step) un-zigzagged."""
    raw = zlib.decompress(blob, -15) if blob else b""
    vals = varints(raw)
    rows = [vals[i:i + n] for i in range(0, len(vals) - n + 1, n)]
    for r in rows:
        r[0] = (r[0] >> 1) ^ -(r[0] & 1)
    return rows


def record(env, via):
    entry = {"type": pb.ClientMessage.Name(env.type) if env.type in pb.ClientMessage.values() else env.type,
             "handle_id": env.handle_id, "via": via}
    cls = PAYLOADS.get(env.type, pb.UpdatePayload if env.type in DATA or env.type in OTHER else None)
    if cls is not None:
        msg = cls()
        try:
            msg.ParseFromString(env.payload)
            entry["payload"] = json_format.MessageToDict(msg, preserving_proto_field_name=True)
            if env.type == pb.REPORT_STATS:
                entry["decoded_traces"] = [{"samples": tuples(t.samples, 3), "events": tuples(t.events, 4)}
                                           for t in msg.traces]
        except Exception:  # noqa: BLE001 - a payload that does not decode is recorded raw
            entry["payload_b64"] = base64.b64encode(env.payload).decode()
    with lock:
        received.append(entry)


def answer(env, via, peer=""):
    """The (mode, answer envelope or None) for a client envelope; peer is the
    request's source address (a GET_CLIENT_INFO answer reports it)."""
    name = pb.ClientMessage.Name(env.type) if env.type in pb.ClientMessage.values() else str(env.type)
    with lock:
        mode = script.get(name, "answer")
    if isinstance(mode, dict):
        mode = mode.get(via, "answer")
    if mode.startswith("drop:"):
        with lock:
            counts[name] = counts.get(name, 0) + 1
            n = counts[name]
        if n > int(mode[5:]):
            return "drop", None
    out = pb.SMCMessage(handle_id=env.handle_id, timestamp=int(time.time() * 1000), success=True)
    if mode == "none" or mode == "empty" or not env.handle_id and env.type != pb.UPDATE_SESSION:
        return mode, None
    if mode.startswith("error:"):
        out.type = pb.SERVER_ERROR
        out.success = False
        out.payload = pb.ErrorPayload(message=mode[6:]).SerializeToString()
        return mode, out
    if env.type == pb.UPDATE_SESSION:
        out.type = pb.CMD_SESSION
        with lock:
            creds = dict(credentials)
        out.payload = json_format.ParseDict(creds, pb.CredentialsPayload()).SerializeToString()
    elif env.type in DATA:
        typ, cls, field, key = DATA[env.type]
        out.type = typ
        payload = cls()
        with lock:
            items = list(catalog[key])
        for item in items:
            json_format.ParseDict(item, getattr(payload, field).add())
        payload.current_ids.extend(i.get("id", i.get("tag", "")) for i in items)
        # The watermark of this answer: the client accepts a data answer
        # that carries one.
        payload.update.last_update_at.GetCurrentTime()
        out.payload = payload.SerializeToString()
    elif env.type == pb.UPDATE_USER_DATA:
        out.type = pb.CMD_USER_DATA
        with lock:
            user = dict(catalog["user_data"])
        payload = json_format.ParseDict(user, pb.UserData())
        payload.update.last_update_at.GetCurrentTime()
        out.payload = payload.SerializeToString()
    elif name in answers:
        canned = answers[name]
        out.type = pb.ServerMessage.Value(canned["type"])
        if "record" in canned:
            msg = json_format.ParseDict(canned.get("json", {}), getattr(pb, canned["record"])())
            if canned["record"] == "RoutesPayload" and "update" not in canned.get("json", {}):
                msg.update.last_update_at.GetCurrentTime()  # a table is taken with its time
            out.payload = msg.SerializeToString()
    elif env.type == pb.GET_CLIENT_INFO:
        out.type = pb.SERVER_HEARTBEAT
        out.payload = pb.ClientInfo(IP=peer, ISP="Test ISP", ASN=64500).SerializeToString()
    elif env.type in OTHER:
        out.type = OTHER[env.type]
        if env.type == pb.UPDATE_ROUTES_DATA:
            table = pb.RoutesPayload()
            table.update.last_update_at.GetCurrentTime()
            out.payload = table.SerializeToString()
    else:
        out.type = env.type if env.type in pb.ServerMessage.values() else pb.SERVER_HEARTBEAT
    if mode == "fail":
        out.success = False
        out.payload = pb.ErrorPayload(message="failed").SerializeToString()
    return mode, out


async def ws_handler(ws, path):
    global last_headers
    if path != "/coordinator.Coordinate":
        await ws.close(1008, "wrong path")
        return
    with lock:
        last_headers = dict(ws.request_headers.raw_items())
    clients.add(ws)
    try:
        async for msg in ws:
            if not isinstance(msg, bytes):
                continue
            env = pb.CMSMessage()
            try:
                env.ParseFromString(msg)
            except Exception:  # noqa: BLE001 - undecodable frames are dropped
                continue
            record(env, "ws")
            mode, out = answer(env, "ws", ws.remote_address[0] if ws.remote_address else "")
            if mode == "drop":
                ws.transport.abort()
                break
            if out is None:
                continue
            if mode.startswith("late:"):
                asyncio.get_running_loop().call_later(float(mode[5:]), lambda o=out: asyncio.ensure_future(send(ws, o)))
            else:
                await ws.send(out.SerializeToString())
    except websockets.ConnectionClosed:
        pass
    finally:
        clients.discard(ws)


async def send_all(ws, frames):
    try:
        for data in frames:
            await ws.send(data)
    except websockets.ConnectionClosed:
        pass


async def send(ws, out):
    try:
        await ws.send(out.SerializeToString())
    except websockets.ConnectionClosed:
        pass


class SyncHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body=b"", ctype="application/x-protobuf"):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and status != 204:
            self.wfile.write(body)

    def do_GET(self):
        if self.path != "/data":
            self.reply(404, b"", "text/plain")
            return
        api_record("GET", self.path, self.headers.items(), b"")
        status, data = api_answer("data", b"")
        self.reply(status, data, "application/json")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/user/name":
            api_record("POST", self.path, self.headers.items(), body)
            status, data = api_answer("name", body)
            self.reply(status, data, "application/json")
            return
        if self.path != "/sync":
            self.reply(404)
            return
        env = pb.CMSMessage()
        try:
            env.ParseFromString(body)
        except Exception:  # noqa: BLE001
            self.reply(400)
            return
        record(env, "http")
        mode, out = answer(env, "http", self.client_address[0])
        if mode.startswith("late:"):
            time.sleep(float(mode[5:]))
        if out is None:
            self.reply(204)
        else:
            self.reply(200, out.SerializeToString())


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, value=None):
        body = json.dumps(value if value is not None else {}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with lock:
            if self.path == "/received":
                return self.reply(200, list(received))
            if self.path == "/headers":
                return self.reply(200, dict(last_headers))
            if self.path == "/api":
                return self.reply(200, list(api_log))
        self.reply(404)

    def do_POST(self):
        global refuse
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        if self.path == "/catalog":
            with lock:
                catalog.update(body)
            return self.reply(200)
        if self.path == "/script":
            with lock:
                script.update(body)
            return self.reply(200)
        if self.path == "/silent":
            targets = list(clients)
            for ws in targets:
                loop.call_soon_threadsafe(ws.transport.pause_reading)
            return self.reply(200, {"clients": len(targets)})
        if self.path == "/frame":
            data = body["text"] if "text" in body else base64.b64decode(body.get("binary_b64", ""))
            targets = list(clients)
            for ws in targets:
                asyncio.run_coroutine_threadsafe(ws.send(data), loop)
            return self.reply(200, {"clients": len(targets)})
        if self.path == "/close":
            # Counted as taken: a client the close has already ended is gone
            # from the set by the time the reply would count it.
            targets = list(clients)
            for ws in targets:
                asyncio.run_coroutine_threadsafe(ws.close(body.get("code", 1000), body.get("reason", "")), loop)
            return self.reply(200, {"clients": len(targets)})
        if self.path == "/answer":
            with lock:
                answers.update(body)
            return self.reply(200)
        if self.path == "/account":
            with lock:
                account.update(body)
            return self.reply(200)
        if self.path == "/credentials":
            with lock:
                credentials.clear()
                credentials.update(body)
            return self.reply(200)
        if self.path == "/refuse":
            with lock:
                refuse = bool(body.get("on", True))
            return self.reply(200)
        if self.path == "/push":
            out = pb.SMCMessage(type=pb.ServerMessage.Value(body["type"]), success=True,
                                timestamp=int(time.time() * 1000))
            if "record" in body:
                out.payload = json_format.ParseDict(body["json"], getattr(pb, body["record"])()).SerializeToString()
            else:
                out.payload = body.get("raw", "").encode()
            frames = [out.SerializeToString()]
            if "count" in body:
                frames = []
                for i in range(int(body["count"])):
                    out.payload = (body.get("raw", "") + str(i)).encode()
                    frames.append(out.SerializeToString())
            targets = list(clients)
            for ws in targets:
                asyncio.run_coroutine_threadsafe(send_all(ws, frames), loop)
            return self.reply(200, {"clients": len(targets)})
        self.reply(404)


def serve_http(handler, ctx):
    srv = http.server.ThreadingHTTPServer((host, 0), handler)
    srv.daemon_threads = True
    if ctx is not None and handler is not ControlHandler:
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


host = os.environ.get("COORDSERVER_HOST", "127.0.0.1")


async def process_request(path, headers):
    if path == "/data":
        api_record("GET", path, headers.raw_items(), b"")
        status, data = await asyncio.get_running_loop().run_in_executor(None, api_answer, "data", b"")
        return http.HTTPStatus(status), [("Content-Type", "application/json"), ("Content-Length", str(len(data)))], data
    with lock:
        refused = refuse
    if refused:
        return http.HTTPStatus.SERVICE_UNAVAILABLE, [("Content-Length", "0")], b""
    return None


async def main():
    global loop
    loop = asyncio.get_running_loop()
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    sync = serve_http(SyncHandler, ctx)
    control = serve_http(ControlHandler, None)
    async with websockets.serve(ws_handler, host, 0, ssl=ctx, max_size=None, compression="deflate",
                                process_request=process_request) as server:
        print(f"ws {server.sockets[0].getsockname()[1]}", flush=True)
        print(f"http {sync.server_address[1]}", flush=True)
        print(f"control {control.server_address[1]}", flush=True)
        await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())

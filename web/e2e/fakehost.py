"""The program's side of the headless bridge for page tests: serves the
built front end with the bridge runtime put in front of its first script,
answers the bound methods over the WebSocket at /bridge from a scripted
service state, records every call and sends events."""
import asyncio, json, os, re, threading, time
from http import HTTPStatus

import websockets

MIME = {".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png",
        ".svg": "image/svg+xml", ".json": "application/json", ".woff2": "font/woff2"}


def fnv(text):
    h = 0x811C9DC5
    for b in text.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


class State:
    """The service as the front end sees it."""

    def __init__(self, **kw):
        self.driver = False
        self.driver_fails = False
        self.service = False
        self.local_proxy = False
        self.proxy_comes_up = True
        self.reload_delay = 0.0
        self.connected = False
        self.capture = False
        self.token = ""
        self.identity = ""
        self.saved_at = 0
        self.client_settings = {}
        self.optimize = []  # records handed out one per call after Connect
        self.rtts = {"eth0|n1|ipv4|udp": 42.0, "eth0|n2|ipv4|udp": 19.0, "eth0|n3|ipv4|udp": 500.0}
        self.__dict__.update(kw)


class FakeHost:
    def __init__(self, dist, runtime, ids_file, state):
        self.dist, self.state = dist, state
        self.runtime = open(runtime, "rb").read()
        names = re.findall(r"^\s+(\w+): (\d+),", open(ids_file).read(), re.M)
        self.names = {int(i): n for n, i in names}
        for n in ["SetJumpList", "TakeJumpListRoute", "SetAppLimits", "SetAppRoutes", "SetAppTunnels"]:
            self.names[fnv("main.Service." + n)] = n
        self.calls = []
        self.lock = threading.Lock()
        self.sockets = set()
        self.loop = asyncio.new_event_loop()
        self.port = None
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        if not ready.wait(10):
            raise RuntimeError("the fake host did not start")

    # -- serving ------------------------------------------------------------
    def _run(self, ready):
        asyncio.set_event_loop(self.loop)

        async def start():
            server = await websockets.serve(self._socket, "127.0.0.1", 0, process_request=self._http,
                                            max_size=1 << 22)
            self.port = server.sockets[0].getsockname()[1]
            ready.set()

        self.loop.run_until_complete(start())
        self.loop.run_forever()

    async def _http(self, path, headers):
        route = path.split("?")[0]
        if route == "/bridge":
            return None
        if route == "/velkor-runtime.js":
            return HTTPStatus.OK, [("Content-Type", "text/javascript")], self.runtime
        rel = route.lstrip("/") or "index.html"
        full = os.path.realpath(os.path.join(self.dist, rel))
        if not full.startswith(os.path.realpath(self.dist) + os.sep) or not os.path.isfile(full):
            return HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"not found"
        body = open(full, "rb").read()
        mime = MIME.get(os.path.splitext(full)[1], "application/octet-stream")
        if mime == "text/html":
            tag = b'<script src="/velkor-runtime.js"></script>'
            at = body.find(b"<script")
            body = body[:at] + tag + body[at:] if at >= 0 else tag + body
        return HTTPStatus.OK, [("Content-Type", mime), ("Cache-Control", "no-store")], body

    async def _socket(self, ws, path):
        self.sockets.add(ws)
        try:
            async for text in ws:
                frame = json.loads(text)
                if "seq" in frame:
                    asyncio.ensure_future(self._answer(ws, frame))
        except websockets.ConnectionClosed:
            pass
        finally:
            self.sockets.discard(ws)

    async def _answer(self, ws, frame):
        name = self.names.get(frame.get("id"))
        args = frame.get("args") or []
        with self.lock:
            self.calls.append({"method": name or "#%s" % frame.get("id"), "args": args, "at": time.time()})
        try:
            if name is None:
                raise RuntimeError("unknown method")
            result = await self.method(name, args)
            reply = {"seq": frame["seq"], "result": result}
        except Exception as e:  # the method's error text
            reply = {"seq": frame["seq"], "error": str(e)}
        try:
            await ws.send(json.dumps(reply))
        except websockets.ConnectionClosed:
            pass

    def emit(self, name, data):
        async def send():
            for ws in list(self.sockets):
                try:
                    await ws.send(json.dumps({"name": name, "data": data}))
                except websockets.ConnectionClosed:
                    pass
        asyncio.run_coroutine_threadsafe(send(), self.loop).result(5)

    # -- the service --------------------------------------------------------
    async def method(self, name, args):
        s = self.state
        if name == "IsDriverInstalled":
            return s.driver
        if name == "InstallDriver":
            if s.driver_fails:
                raise RuntimeError("driver installation failed")
            s.driver = True
            return None
        if name == "UninstallDriver":
            s.driver = False
            return None
        if name == "ReloadService":
            await asyncio.sleep(s.reload_delay)
            s.service, s.local_proxy, s.connected = True, s.proxy_comes_up, False
            return None
        if name == "IsLocalProxyRunning":
            return s.local_proxy
        if name == "IsRunning":
            return s.service
        if name == "IsProxyRunning":
            return s.capture
        if name == "Status":
            return 1 if s.connected else 0
        if name == "IsReady":
            return s.connected
        if name == "SetAccessToken":
            s.token = args[0] if args else ""
            return None
        if name == "Connect":
            if not s.token:
                raise RuntimeError("no access token")
            s.connected = True
            asyncio.get_event_loop().call_later(0.05, lambda: asyncio.ensure_future(self._event("status", 1)))
            return None
        if name == "GetOptimizeProgress":
            if not s.connected or not s.optimize:
                return None
            return s.optimize.pop(0) if len(s.optimize) > 1 else s.optimize[0]
        if name == "GetIfaceEntryRTTs":
            return s.rtts
        if name == "StartProxy":
            s.capture = True
            return None
        if name == "StopProxy":
            s.capture = False
            return None
        if name == "Disconnect":
            s.connected = False
            return None
        if name == "StopService":
            s.service = s.connected = s.capture = False
            return None
        if name == "StopLocalProxy":
            s.local_proxy = False
            return None
        if name == "StartBootstrapLocalProxy":
            s.local_proxy = True
            return None
        if name == "OfflineDataSavedAt":
            token = args[0] if args else ""
            return s.saved_at if s.identity and token else 0
        if name == "OfflineDataMaxAgeMs":
            return 86_400_000
        if name == "LoadOfflineData":
            if not s.identity:
                raise RuntimeError("no offline data")
            return s.identity
        if name == "SaveOfflineIdentity":
            s.identity = args[0] if args else ""
            s.saved_at = int(time.time() * 1000)
            return None
        if name == "ClearOfflineData":
            s.identity, s.saved_at = "", 0
            return None
        if name == "GetClientSettings":
            return s.client_settings
        if name == "SetClientSettings":
            s.client_settings = args[0] if args else {}
            return None
        if name == "GetInternetPingTarget":
            return "1.1.1.1"
        if name == "GetVersion":
            return "0.1.0-dev"
        if name == "CheckForUpdates":
            raise RuntimeError("updates are not available in this build")
        if name == "GetInterfaces":
            return [{"name": "eth0", "up": True}]
        if name in ("GetTitles", "GetProfiles", "GetTitleStates", "GetProfileStates", "GetRegions", "GetNodes",
                    "GetRecentLogs", "GetConnections", "GetLatestRouteProbes"):
            return []
        if name in ("GetRoutes", "GetClientInfo"):
            return {}
        return None

    async def _event(self, name, data):
        for ws in list(self.sockets):
            try:
                await ws.send(json.dumps({"name": name, "data": data}))
            except websockets.ConnectionClosed:
                pass

    def names_called(self, since=0):
        with self.lock:
            return [c["method"] for c in self.calls[since:]]

    def mark(self):
        with self.lock:
            return len(self.calls)

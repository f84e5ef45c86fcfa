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


_CONTRACT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "contract")
CONTRACT = json.load(open(os.path.join(_CONTRACT_DIR, "contract.json")))
# What the program reads of each call's arguments (written from its table).
CALLS = json.load(open(os.path.join(_CONTRACT_DIR, "calls.json")))


def _type(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "boolean"
    if isinstance(v, int) or (isinstance(v, float) and v.is_integer()):
        return "integer"
    if isinstance(v, float):
        return "number"
    return {str: "string", list: "array", dict: "object"}.get(type(v), "?")


def shape_problems(v, schema, path="$", defs=None):
    """The contract's schema subset (as web/test/contract.ts reads it)."""
    defs = CONTRACT["$defs"] if defs is None else defs
    if "$ref" in schema:
        return shape_problems(v, defs[schema["$ref"].split("/")[-1]], path, defs)
    if "anyOf" in schema:
        every = [shape_problems(v, s, path, defs) for s in schema["anyOf"]]
        return [] if any(not e for e in every) else sum(every, [])
    if "type" in schema:
        types = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        t = _type(v)
        if t not in types and not (t == "integer" and "number" in types):
            return ["%s: %s, not %s" % (path, t, " or ".join(types))]
    out = []
    if "enum" in schema and v not in schema["enum"]:
        out.append("%s: %r is not one of %r" % (path, v, schema["enum"]))
    if isinstance(v, list):
        if len(v) < schema.get("minItems", 0) or len(v) > schema.get("maxItems", len(v)):
            out.append("%s: %d items" % (path, len(v)))
        prefix = schema.get("prefixItems", [])
        for i, x in enumerate(v):
            s = prefix[i] if i < len(prefix) else schema.get("items")
            if s:
                out += shape_problems(x, s, "%s[%d]" % (path, i), defs)
    elif isinstance(v, dict):
        out += ["%s: %s is missing" % (path, k) for k in schema.get("required", []) if k not in v]
        extra = schema.get("additionalProperties")
        for k, x in v.items():
            if k in schema.get("properties", {}):
                out += shape_problems(x, schema["properties"][k], path + "." + k, defs)
            elif extra is False:
                out.append("%s: %s is not expected" % (path, k))
            elif isinstance(extra, dict):
                out += shape_problems(x, extra, path + "." + k, defs)
    return out


def answer_problems(name, v):
    m = CONTRACT["methods"].get(name)
    if not m:
        return []
    if m["result"] == "none":
        return [] if v is None else ["%s: answers %r, expected no value" % (name, v)]
    return shape_problems(v, m["result"], name)


def argument_problems(name, args):
    """What the program would refuse or misread of a call as the page sent it."""
    m = CALLS["methods"].get(name)
    if not m:
        return ["%s: not a bound method" % name]
    if len(args) != len(m["params"]):
        return ["%s: %d arguments, the program takes %d" % (name, len(args), len(m["params"]))]
    return [p for i, (a, s) in enumerate(zip(args, m["args"]))
            for p in shape_problems(a, s, "%s(%s)" % (name, m["params"][i]), CALLS["$defs"])]


def event_problems(name, data):
    e = CONTRACT["events"].get(name)
    return shape_problems(data, e["data"], name) if e else []


ETH0 = {"Index": 2, "MTU": 1500, "Name": "eth0", "Flags": 19, "Addresses": ["192.168.1.20/24"]}


NOW_MS = int(time.time() * 1000)


class State:
    """The service as the front end sees it."""

    def __init__(self, **kw):
        self.driver = False
        self.driver_fails = False
        self.service = False
        self.local_proxy = False
        self.proxy_comes_up = True
        # While set to an unset threading.Event, ReloadService answers only
        # once the test sets it (60 s at most).
        self.reload_hold = None
        self.connected = False
        self.capture = False
        self.token = ""
        self.identity = ""
        self.saved_at = 0
        self.client_settings = {}
        self.optimize = []  # records handed out one per call after Connect
        self.rtts = {"eth0|n1|ipv4|udp": 42.0, "eth0|n2|ipv4|udp": 19.0, "eth0|n3|ipv4|udp": 500.0}
        self.admin = False
        self.catalogue = True
        self.fail = set()  # methods that answer an error
        self.traffic_watchers = set()
        self.all_traffic_watchers = set()
        self.update = {"state": "idle", "current": "0.1.0-dev", "version": "", "notes": "", "error": ""}
        # Drafts as the program keeps them.
        self.drafts = [{"id": "d1", "label": "", "paths": ["C:\\Games\\Arena\\arena.exe"], "carry": "", "node_group_id": "",
                        "node_id": "", "title_id": "", "route_action": "", "node_group_ids": [],
                        "name": {"en": "Arena draft"}, "description": {}, "flags": 0, "order": 0,
                        "rule": '{"version":1,"rules":[{"process_path":["C:\\\\Games\\\\Arena\\\\arena.exe"]}]}',
                        "builder": "", "source_profile_id": "", "updated_at": NOW_MS}]
        self.__dict__.update(kw)


def ISO(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ms / 1000))


def latency_chart(names, n=20):
    # -1 marks a bucket without data: the chart draws a gap there.
    return {"step": 500, "end": NOW_MS, "y_max": 120, "pending": 0,
            "series": [{"key": k, "name": k, "label": k, "points": [-1 if i in (5, 6) else 30 + j * 12 + i % 4 for i in range(n)]}
                       for j, k in enumerate(names)]}


def traffic_chart(names, n=20):
    return {"step": 1000, "end": NOW_MS, "y_max": 90000,
            "series": [{"name": k, "download": [-1 if i == 3 else 40000 + 500 * i for i in range(n)],
                        "upload": [9000] * n} for k in names]}


def app_snapshot(with_history, gaming=False):
    apps = [{"path": "C:\\Games\\Arena\\arena.exe", "name": "arena.exe", "download_speed": 180000, "download": 9 << 20, "today": 9 << 20,
             "month": 300 << 20, "routed": True, "limited": False, "internets": [{"name": "eth0", "download_speed": 180000}]},
            {"path": "C:\\Apps\\browser.exe", "name": "browser.exe", "download_speed": 52000, "download": 40 << 20, "today": 40 << 20,
             "month": 2 << 30, "routed": False, "limited": True}]
    nets = [{"name": "eth0", "download_speed": 232000, "today": 49 << 20, "month": 2300 << 20}]
    if with_history:
        for i, a in enumerate(apps):
            a["history"] = [a["download_speed"] // (1 + (k + i) % 5) for k in range(60)]
        nets[0]["history"] = [200000 + 1000 * (k % 7) for k in range(60)]
    return {"gaming": gaming, "apps": apps, "internets": nets}


def _traffic_watch(s, args):
    name, on = (args + ["", False])[:2]
    (s.traffic_watchers.add if on else s.traffic_watchers.discard)(name)
    return app_snapshot(True) if on else None


def _all_traffic(s, args):
    name, on = (args + ["", False])[:2]
    if not s.admin:
        return []
    (s.all_traffic_watchers.add if on else s.all_traffic_watchers.discard)(name)
    return [{"network": "udp", "local_port": 50000, "remote_ip": "203.0.113.7", "remote_port": 27015, "country_code": "DE",
             "host": "game.example", "process": "C:\\Games\\Arena\\arena.exe", "name": "arena.exe", "download": 1 << 20,
             "upload": 1 << 18, "download_speed": 90000, "upload_speed": 20000, "routed": True, "start": NOW_MS - 60000,
             "profile_id": "p1", "title_id": "1", "rule": "process_name", "node_id": "n1"}]


def _text_map(v):
    return isinstance(v, dict) and all(isinstance(x, str) for x in v.values())


# The drafter's methods refuse what the program's decoder refuses: a rule
# that is not text, a name that is not a map per language.
def _save_draft(s, args):
    d = args[0] if args else None
    if not isinstance(d, dict) or not isinstance(d.get("rule", ""), str) or not _text_map(d.get("name", {})):
        raise RuntimeError("argument 0: cannot decode the draft")
    if not d.get("id"):
        return []
    # The program answers every field of its record.
    d = dict({"label": "", "paths": [], "rule": ""}, **d, updated_at=int(time.time() * 1000))
    same = [i for i, x in enumerate(s.drafts) if x["id"] == d["id"]]
    if same:
        s.drafts[same[0]] = d
    else:
        s.drafts.append(d)
    return s.drafts


def _rule_text(v):
    if not isinstance(v, str):
        raise RuntimeError("argument 0: cannot decode the rule")
    return v


def _preview_draft(s, args):
    _rule_text(args[0] if args else None)
    return {"error": "", "rows": [{"connection": {"network": "udp", "local_port": 50000, "remote_ip": "203.0.113.7",
                                                  "remote_port": 27015, "process": "C:\\Games\\Arena\\arena.exe",
                                                  "name": "arena.exe", "download_speed": 0, "upload_speed": 0,
                                                  "routed": False},
                                   "verdict": "match", "rule_index": 0, "already": "p1"}]}


def _record_rule(s, args):
    _rule_text((args[0] if args and isinstance(args[0], dict) else {}).get("rule"))
    return None


def _profile_chart(s, args):
    pid, rng = (args + ["", ""])[:2]
    if not rng:
        return None
    # Every field of the program's record is written, a missing warning as null.
    return {"profile_id": pid, "range": rng, "iface": "", "interfaces": ["eth0"],
            "latency": dict(latency_chart(["eth0 · Frankfurt", "eth0 · Istanbul"]), unstable=None),
            "traffic": traffic_chart(["eth0"]), "session_start": NOW_MS - 120000, "link": None,
            "diagram": {"show": True, "idle": False, "route_cap": 2, "primary_relay_id": "n1", "top_connection_id": "c1",
                        "interfaces": [], "preview": None, "backups": {},
                        "best": {"routes": [{"iface": "eth0", "iface_index": 0, "path_key": "198.51.100.1", "network": "udp",
                                             "hops": [{"ip": "198.51.100.1", "node_id": "n1", "latency": 42}], "latency": 42, "score": 91,
                                             "planned": False},
                                            {"iface": "eth0", "iface_index": 0, "path_key": "198.51.100.1->198.51.100.3", "network": "udp",
                                             "hops": [{"ip": "198.51.100.1", "node_id": "n1", "latency": 12},
                                                     {"ip": "198.51.100.3", "node_id": "n3", "latency": 30}],
                                             "latency": 0, "score": 0, "planned": True}],
                                 "estimate": {"best": 0, "ping": 42, "score": 91, "loss": 0.5, "tcp_only": False, "note": "lag"}}}}


def _overview(s, args):
    rng = (args + ["", ""])[1]
    if not rng:
        return None
    return {"range": rng, "quality": {"best": "eth0", "latency": 38, "jitter": 2.5, "loss": 0.4, "score": 92,
                                       "download": 232000, "upload": 30000},
            "latency": latency_chart(["eth0", "wlan0"]), "traffic": traffic_chart(["eth0"])}


def _iface(name):
    return {"name": name, "kind": "ethernet", "isp": "Example ISP", "asn": 64500, "status": "online", "default": name == "eth0",
            "game_legs": 1, "ping": {"now": 37, "stats": {"min": 30, "max": 55, "avg": 38.2, "jitter": 2.1, "loss": 0.5},
                                     "score": 90, "quality": "excellent",
                                     "points": [-1 if i == 4 else 35 + i % 6 for i in range(30)], "step": 2000, "end": NOW_MS,
                                     "y_max": 100},
            "traffic": {"download": 232000, "upload": 30000, "down": [200000] * 30, "up": [30000] * 30},
            "servers": [{"node_id": "n1", "name": "fra-1", "city": "Frankfurt", "country": "DE", "network": "udp",
                         "latency": 42, "quality": "good", "live": True}]}


def _network_monitor(s, args):
    rng = (args + ["", ""])[1]
    if not rng:
        return None
    return {"range": rng, "summary": {"best_interface": "eth0", "best_ping": 37, "score": 90, "quality": "excellent",
                                      "jitter": 2.1, "loss": 0.5, "download": 232000, "upload": 30000, "online": 1, "total": 1,
                                      "game_legs": 1}, "interfaces": [_iface("eth0")]}


def _interface_monitor(s, args):
    iface, rng = (args + ["", "", ""])[1:3]
    if not rng:
        return None
    return {"range": rng, "interface": _iface(iface), "latency": latency_chart([iface]), "traffic": traffic_chart([iface]),
            "info": {"description": "virtual", "addresses": ["10.0.0.2"], "mac": "02:00:00:00:00:01", "mtu": 1500}}


def _location_monitor(s, args):
    key = (args + ["", ""])[1]
    if not key:
        return None
    return {"range": (args + ["", "", ""])[2], "key": key,
            "details": {"key": key, "city": "Frankfurt", "country": "Germany", "region": "Europe", "status": "online",
                        "connections": [], "routes": [], "servers": []},
            "in_use": False, "watching": True, "games": ["Arena Clash"],
            "latency": latency_chart(["direct", "relayed"]), "traffic": traffic_chart(["Arena Clash"])}


# The category that makes a title a game, as the program ranks titles.
GAME = {"id": "9", "slug": "game", "name": {"en": "Games", "fa": "بازی‌ها"}, "order": 0}

def by(key, records):
    """A catalogue answer as the program gives it: the records by their key."""
    return {r[key]: r for r in records}


CATALOGUE = {
    # Titles, profiles and regions as the program writes its records: names
    # per language, the icon address and the changelog ("updates"), each
    # answer by id (tag for regions); a false flag, a zero or an empty text
    # or list is left out.
    "GetTitles": by("id", [
        {"id": "1", "flags": 3, "enabled": True, "name": {"en": "Arena Clash", "fa": "نبرد آرنا"},
         "updated_at": "2026-12-17T12:00:00Z",
         "categories": [GAME, {"id": "1", "slug": "shooter", "name": {"en": "Shooter", "fa": "تیراندازی"}, "order": 1}],
         "updates": [{"id": "u1", "note": "new servers", "created_at": ISO(NOW_MS - 3600000)}]},
        {"id": "2", "flags": 3, "enabled": True, "name": {"en": "Discord", "fa": "دیسکورد"},
         "updated_at": "2026-12-15T12:00:00Z"},
        {"id": "3", "flags": 3, "enabled": True, "name": {"en": "Road Kings", "fa": "شاهان جاده"},
         "updated_at": "2026-12-16T12:00:00Z",
         "categories": [GAME, {"id": "2", "slug": "racing", "name": {"en": "Racing", "fa": "مسابقه"}, "order": 2}]},
        {"id": "4", "flags": 3, "enabled": True, "name": {"en": "Sky Legends", "fa": "افسانه‌های آسمان"},
         "updated_at": "2026-12-15T18:00:00Z",
         "categories": [GAME, {"id": "1", "slug": "shooter", "name": {"en": "Shooter", "fa": "تیراندازی"}, "order": 1}]},
    ]),
    "GetProfiles": by("id", [
        {"id": "p1", "flags": 9, "title_id": "1", "name": {"en": "Game servers", "fa": "سرورهای بازی"}},
        {"id": "p2", "flags": 1, "title_id": "2", "name": {"en": "Voice"}},
        {"id": "p3", "flags": 8, "title_id": "3", "name": {"en": "Race servers"}},
        {"id": "p4", "flags": 8, "title_id": "4", "name": {"en": "Matches"}},
    ]),
    "GetNodes": by("id", [
        {"id": "n1", "name": "fra-1", "country": "DE", "city": {"en": "Frankfurt"}, "latitude": 50.11, "longitude": 8.68},
        {"id": "n2", "name": "dxb-1", "country": "AE", "city": {"en": "Dubai"}, "latitude": 25.2, "longitude": 55.27},
        {"id": "n3", "name": "ist-1", "country": "TR", "city": {"en": "Istanbul"}, "latitude": 41.0, "longitude": 28.97},
    ]),
    # Stored relay routes: the program's records, by store key.
    "GetRoutes": {"n1-ipv4-udp": {"tag": "n1", "addr": "198.51.100.1", "routes": [
        {"hops": [{"ip": "203.0.113.40"}, {"ip": "198.51.100.1"}], "avg_latency": 38.5, "packet_loss": 0, "score": 93},
        {"hops": [{"ip": "2001:db8:ffff:ffff:ffff:ffff:ffff:0040"}, {"ip": "2001:db8:ffff:ffff:ffff:ffff:ffff:0041"},
                  {"ip": "198.51.100.1"}], "avg_latency": 51, "packet_loss": 1.5, "score": 70}]}},
    "ProbeNodeRoutes": lambda s, a: (a or [[]])[0],
    "GetRegions": by("tag", [
        {"tag": "eu", "name": {"en": "Europe", "fa": "اروپا"}, "active": True, "updated_at": "2026-12-01T00:00:00Z"},
        {"tag": "me", "name": {"en": "Middle East", "fa": "خاورمیانه"}, "active": True, "updated_at": "2026-12-01T00:00:00Z"}]),
    # States by title id and profile id, as the program keys them.
    "GetTitleStates": by("titleId", [{"active": True, "titleId": "1", "visited_at": int(time.time()) - 86400}]),
    "GetProfileStates": by("profileId", [{"active": True, "titleId": "1", "profileId": "p1"}]),
    "GetConnections": [{"id": "c1", "profile_id": "p1", "title_id": "1", "node_id": "n1", "host": "game.example",
                        "network": "udp", "destination_ip": "203.0.113.7", "destination_port": "27015",
                        "download_speed": 50000, "upload_speed": 20000, "avg_latency": 42, "end": 0, "rule": "process_name"},
                       # Refused: listed after the live ones, ended, with the issue that refused it.
                       {"id": "c2", "profile_id": "p1", "title_id": "1", "host": "match.example", "network": "udp",
                        "destination_ip": "203.0.113.9", "destination_port": "27016", "download_speed": 0,
                        "upload_speed": 0, "avg_latency": 0, "end": NOW_MS, "rule": "process_name",
                        "relay_issue": {"code": "no_route", "detail": "Frankfurt"}}],
    "GetRecentLogs": [{"time": "2026-12-17T12:00:00+00:00", "type": "info", "payload": "service started"}],
    "DetectedTitles": [{"title_id": "3", "program": "roadkings.exe"}, {"title_id": "1", "program": "arena.exe"},
                       {"title_id": "2", "program": "discord.exe"}],
    "SetAppTrafficWatch": _traffic_watch,
    "SetAllTrafficWatch": _all_traffic,
    "Gaming": False,
    "GetAppInfo": lambda s, a: {"name": (a[0] if a else "").split("\\")[-1].replace(".exe", "").title(), "icon": ""},
    "WatchProfileChart": _profile_chart,
    "SetOverviewRange": _overview,
    "SetNetworkMonitorRange": _network_monitor,
    "SetInterfaceMonitorRange": _interface_monitor,
    "SetLocationMonitor": _location_monitor,
    # Locations keyed as the program keys them: country "|" lower-case city.
    "GetServerDirectory": {"interface": "eth0", "interfaces": ["eth0"], "regions": [
        {"tag": "eu", "name": "Europe", "ping": 42, "quality": "good", "disabled": False, "cities": [
            {"key": "DE|frankfurt", "city": "Frankfurt", "country": "DE", "ping": 42, "quality": "good",
             "status": "online", "in_use": False, "servers": 1},
            {"key": "TR|istanbul", "city": "Istanbul", "country": "TR", "ping": 61, "quality": "fair",
             "status": "online", "in_use": False, "servers": 1}]}]},
    "GetLoadBalanceShares": [{"name": "eth0", "weight": 1, "manual": False, "percent": 100, "speed_bytes": 232000}],
    "GetProfileWireGuard": {"enabled": False, "selected": "wg1", "configs": [
        {"id": "wg1", "name": "Home exit", "ip": "198.51.100.3", "port": 51820, "country": "", "city": "",
         "addresses": ["10.7.0.2/32"], "profiles": []}]},
    # A status names its tunnel's configuration and owner, never a profile.
    "GetWireGuardStatus": {"config_id": "wg1", "state": "off", "relay": "", "direct": False, "owner": "",
                           "session": "", "ping": 0, "handshake": 0, "error": ""},
    "AdminToolsEnabled": lambda s, a: s.admin,
    "IsAdminToolsOpen": False,
    "IsLatencyOverlayOpen": False,
    "GetUpdateStatus": lambda s, a: s.update,
    "HasRateableSession": False,
    "ListMyTickets": {"tickets": [{"id": "t1", "subject": "Lag in Arena Clash", "status": "open"}],
                      "unreadCount": 0, "unreadMessagesTotal": 0},
    "GetTicketWindow": {"id": "t1", "subject": "Lag in Arena Clash", "status": "open",
                        "messages": [{"id": "m1", "body": "Hello, how can we help?"}]},
    "GetDeadServers": lambda s, a: [{"kind": "server", "key": "198.51.100.9:443", "reason": "timeout"}] if s.admin else [],
    # A query's "rule" is the tag of the DNS rule that decided: a profile's id.
    "GetDNSQueries": [{"id": 1, "time": NOW_MS - 5000, "name": "game.example", "type": "A", "network": "udp",
                       "source": "10.0.0.2:53000", "process": "C:\\Games\\Arena\\arena.exe", "rule": "p1",
                       "server": "remote-velkor-proxied", "outcome": "proxied", "rcode": "NOERROR",
                       "answers": ["203.0.113.7"], "duration_ms": 12, "error": ""},
                      {"id": 2, "time": NOW_MS - 4000, "name": "news.example", "type": "AAAA", "network": "udp",
                       "source": "10.0.0.2:53001", "process": "C:\\Apps\\browser.exe", "rule": "", "server": "local",
                       "outcome": "direct", "rcode": "NOERROR", "answers": ["2001:db8::7"], "duration_ms": 20, "error": ""}],
    "GetProfileDrafts": lambda s, a: s.drafts,
    "SaveProfileDraft": _save_draft,
    "PreviewDraftRule": _preview_draft,
    "StartDraftCapture": _record_rule,
    "SetProfileOverride": _record_rule,
    "GetNodeGroups": [{"id": "g1", "name": "Europe", "nodes": 2}],
    "ListPathPings": [{"key": "relay|n1|n3", "kind": "relay", "from_id": "n1", "to_id": "n3", "avg_latency": 28,
                       "ok": True}],
    "GetTitleStats": {"enabled": True, "sessions": []}, "GetProfileStats": {"enabled": True, "sessions": []},
    "TakeJumpListRoute": "",
    "GetTitleLog": [], "GetProfileLog": [],
    "GetConnectionDetails": {"mode": "single", "legs": [{"backup": False, "route": {
        "iface": "eth0", "iface_index": 0, "path_key": "198.51.100.1", "network": "udp",
        "hops": [{"ip": "198.51.100.1", "node_id": "n1", "latency": 42}], "latency": 42, "min": 40, "avg": 42.5,
        "max": 47, "packet_loss": 0, "score": 91, "planned": False}}]},
    "GetConnectionChart": lambda s, a: {"range": (a + ["", ""])[1], "interfaces": ["eth0"],
                                        "latency": dict(latency_chart(["c1"]), unstable=None), "traffic": traffic_chart(["eth0"])},
    "GetConnectionLog": [{"at": NOW_MS, "level": "info", "text": "opened"}],
}


class FakeHost:
    def __init__(self, dist, runtime, ids_file, state):
        self.dist, self.state = dist, state
        self.runtime = open(runtime, "rb").read()
        names = re.findall(r"^\s+(\w+): (\d+),", open(ids_file).read(), re.M)
        self.names = {int(i): n for n, i in names}
        for n in ["SetJumpList", "TakeJumpListRoute", "SetAppLimits", "SetAppRoutes", "SetAppTunnels", "DetectedTitles",
                  "Gaming", "GetAppInfo", "SetAppTrafficWatch", "SetAllTrafficWatch", "SetDiscordPresence"]:
            self.names[fnv("main.Service." + n)] = n
        self.calls = []
        self.answered = []  # the methods whose answers were sent, in that order
        # Answers and events of this stand-in that the contract does not allow.
        self.shape_problems = []
        self.lock = threading.Lock()
        self.sockets = set()
        self.maximised = False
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
        if "window" in frame:  # the page's own title bar
            control = frame["window"]
            with self.lock:
                self.calls.append({"method": "window:" + control, "args": [], "at": time.time()})
                if control == "toggle-maximise":
                    self.maximised = not self.maximised
            if control == "toggle-maximise":
                for other in list(self.sockets):
                    await other.send(json.dumps({"name": "WindowMaximised", "data": self.maximised}))
            result = self.maximised if control == "is-maximised" else None
            await ws.send(json.dumps({"seq": frame["seq"], "result": result}))
            return
        name = self.names.get(frame.get("id"))
        args = frame.get("args") or []
        with self.lock:
            self.calls.append({"method": name or "#%s" % frame.get("id"), "args": args, "at": time.time()})
        try:
            if name is None:
                raise RuntimeError("unknown method")
            self._note_shape(argument_problems(name, args))
            result = await self.method(name, args)
            self._note_shape(answer_problems(name, result))
            reply = {"seq": frame["seq"], "result": result}
        except Exception as e:  # the method's error text
            reply = {"seq": frame["seq"], "error": str(e)}
        try:
            await ws.send(json.dumps(reply))
        except websockets.ConnectionClosed:
            pass
        with self.lock:
            self.answered.append(name)

    def _note_shape(self, problems):
        if problems:
            with self.lock:
                self.shape_problems += problems

    def emit(self, name, data):
        self._note_shape(event_problems(name, data))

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
        if name in s.fail:
            raise RuntimeError("coordinator_not_ready")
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
            for _ in range(600):
                if s.reload_hold is None or s.reload_hold.is_set():
                    break
                await asyncio.sleep(0.1)
            s.service, s.local_proxy, s.connected = True, s.proxy_comes_up, False
            return None
        if name == "IsLocalProxyRunning":
            return s.local_proxy
        if name == "IsRunning":
            return s.service
        if name == "IsProxyRunning":
            return s.capture
        if name == "IsVirtualAdapter":
            return False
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
            return [ETH0, [ETH0]]
        if name == "SetGamerTag":
            return [args[0] if args else "", None]
        if name == "GetTrafficTakeover":
            return {"active": False, "adapter": "", "route": False, "dns": False}
        if name == "GetDefaultInterfaceFallback":
            return {"active": False, "wanted": "", "using": ""}
        if s.catalogue and name in CATALOGUE:
            v = CATALOGUE[name]
            return v(s, args) if callable(v) else v
        if name in ("GetRecentLogs", "GetConnections", "GetLatestRouteProbes"):
            return []
        # An empty catalogue: maps by key with nothing in them.
        if name in ("GetTitles", "GetProfiles", "GetTitleStates", "GetProfileStates", "GetRegions", "GetNodes",
                    "GetRoutes", "GetClientInfo"):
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

    def round_trip(self, page):
        """A call from the page answered after every answer sent before it:
        by its end the page has taken those (and run what follows them at
        once)."""
        mid = next(i for i, n in self.names.items() if n == "IsRunning")
        return page.d.execute_async_script("var done = arguments[arguments.length - 1];"
                                           "window.velkor.call(%d).then(done, done)" % mid)

    def mark(self):
        with self.lock:
            return len(self.calls)

#!/usr/bin/python3
"""The built front end in headless Chromium against the real program: the
shell and the service of the desktop program on the headless framework
(tools/webhost), the test coordination server (tools/coordserver) and the
test account API (tools/accountapi), both behind one TLS front (nginx, a
test CA made here) on 10.77.0.1, port 8443 (the coordinator's endpoint,
which the local proxy asks first once an engine runs) and port 443 (the
channel's fallback name, which the first local proxy uses). Everything runs in a network namespace of its
own: loopback and a veth pair, one end holding that address.

Flows, in English and in Persian: a fresh profile as a new user (driver
dialog, InstallDriver, ReloadService, sign-in with a one-time code, the
optimisation wait, StartProxy, the overview with the server's catalogue);
a title page with the coordinator's events (a profile pushed by the server,
the chart watch with the window's visibility); the fast start after a
reload; a 401 and a 403 from the account API ending on the sign-in page and
a password sign-in after each; "client_version_outdated" keeping the start
page; cancel while the account loads, then retry; a local proxy whose address
is taken; a local proxy that is not up 8 s after a reload that succeeded
(webhost --stop-proxy-after-reload stops it), its error and reset, and the
retry; the admin gate, then every admin page once the account has the
admin ability; live events: the program's own chart, monitor and traffic
feeds with the watches following the pages' visibility, recorded chart,
monitor, traffic, interface optimisation, takeover and rejected-connection
payloads sent through the program's own event bridge (no relays in these
cases), an interface retry answered by the coordinator's own run, and the
program's updater against the test update server (tools/updateserver) with
a signed release published during the run, through to the restart offer.
Last, the title page's chart from a real relay session: velkor-relay in a
relay namespace behind a delaying bridge, the server handing out the relay,
its port and the tunnel's credentials, the game's datagrams captured by the
program's TUN adapter and carried through the relay (RelaySide, GameFlow);
the uplink there is the program's verified interface, through which it
reaches the servers, their names and the internet it pings, so the network
overview and the latency overlay draw its figures; every user page and, with
the admin ability, every admin page is walked during the game.
The coordinator runs with its internet checks on. Assertions read the DOM,
the page's logged bridge calls and what the servers received. Screenshots go
to --shots.

Exit status 77 (skipped) without root, nginx, chromium-driver or selenium."""
import argparse, base64, json, os, re, secrets, shutil, subprocess, sys, tempfile, time, urllib.request, zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import fakehost  # noqa: E402  (its recorded event payloads)
import pages  # noqa: E402
from pages import check, check_console, ordered, sign_in_password, go, set_visible  # noqa: E402

FRONT = "10.77.0.1"
# The front as the relay case's internet has it, behind the uplink: a public
# address (a connection bound to an interface takes only public ones, as the
# local proxy's upstreams do once an interface is verified) that is not this
# namespace's own (a connection bound to the uplink never reaches a local
# address).
PUBLIC_FRONT = "203.0.113.1"
FRONT_PORT = 8443
# The channels' fallback API hosts under the host's first test domain.
FALLBACK_NAMES = ["%s.velkor.test" % c for c in ("beta", "dev", "alpha", "prod")]
API = "127.0.0.1:18480"
# The relay side, a namespace of its own behind the uplink "vkr0" (down until
# the relay case): velkor-relay, an echo responder for the probes, the
# public resolvers the interface check pings (the kernel answers them) and
# the game server, each at an address of that namespace.
UPLINK, UPLINK_IP, RELAY_IP = "vkr0", "10.79.0.2", "10.79.0.1"
RESOLVERS = ["8.8.8.8", "1.1.1.1", "9.9.9.9"]
GAME_IP, GAME_PORT, RELAY_PORT = "198.51.100.20", 27015, 7443
RELAY_USER, RELAY_SESSION = "6f1c2a3b-4d5e-4f60-8172-839405a6b7c8", "00112233-4455-6677-8899-aabbccddeeff"
OTP = "123456"
CATALOG = {
    "regions": [{"tag": "eu", "name": {"en": "Europe", "fa": "اروپا"}, "active": True}],
    "titles": [{"id": "t1", "enabled": True, "name": {"en": "Arena Clash", "fa": "نبرد آرنا"}, "updated_at": "2026-12-01T10:00:00Z",
                "updates": [{"id": "c1", "note": "New season", "created_at": "2026-12-10T10:00:00Z"}]},
               {"id": "t2", "enabled": True, "name": {"en": "Road Kings", "fa": "شاهان جاده"}, "updated_at": "2026-12-02T10:00:00Z"}],
    "profiles": [{"id": "p1", "title_id": "t1", "flags": 8, "order": 1, "name": {"en": "Ranked", "fa": "رتبه‌ای"},
                  "route_action": "route"}],
    "user_data": {"title_states": {"t1": {"titleId": "t1", "active": True}}},
}

# The relay case's catalogue: the relay, and the profile's rule for the game
# server; the title and the profile active. Beside it, the second title's
# profile is one whose routes the title page diagrams (multipath, routed):
# its rule takes another server's address, which nothing sends to, so the
# game keeps its own profile and its single-path carrying.
RELAY_NODE = {"id": "r-nl", "name": "ams-1", "ipv4": RELAY_IP, "flags": 1 | 2 | 4 | 32 | 256, "country": "NL",
              "latitude": 52.37, "longitude": 4.9, "city": {"en": "Amsterdam", "fa": "آمستردام"}}
RACE_IP = "198.51.100.21"


def rule_of(cidr):
    return base64.b64encode(json.dumps({"version": 1, "rules": [{"ip_cidr": [cidr]}]}).encode()).decode()


RELAY_CATALOG = {
    "nodes": [RELAY_NODE],
    "profiles": [dict(CATALOG["profiles"][0], rule=rule_of(GAME_IP + "/32")),
                 {"id": "p2", "title_id": "t2", "flags": 8 | 2, "order": 1, "name": {"en": "Race servers", "fa": "سرورهای مسابقه"},
                  "route_action": "route", "rule": rule_of(RACE_IP + "/32")}],
    "user_data": {"title_states": {"t1": {"titleId": "t1", "active": True}},
                  "profile_states": {"p1": {"profileId": "p1", "titleId": "t1", "active": True},
                                     "p2": {"profileId": "p2", "titleId": "t2"}}},
}
# The relay's service port, as the server's versions give it.
RELAY_VERSIONS = {"UPDATE_SERVER_VERSIONS": {"type": "CMD_VERSIONS_DATA", "record": "ServerVersionDataPayload",
                                             "json": {"service": {"id": 7, "name": "relay", "version": "1.4", "port": RELAY_PORT,
                                                                  "updated_at": "2024-05-01T10:00:00Z"}}}}

# The player's account record once it has the admin ability.
ADMIN_RECORD = {"user": {"id": 42, "entry": "player@example.test", "name": "Sam", "gamer_tag": "Kestrel"},
                "abilities": ["beta", "admin"], "log_level": "debug"}


def in_namespace(timeout=1100, prefix="vkws"):
    ns = "%s%d" % (prefix, os.getpid())
    relay_ns, bridge_ns = ns + "r", ns + "b"
    for n in (ns, relay_ns, bridge_ns):
        subprocess.run(["ip", "netns", "add", n], check=True)
    # The program's first local proxy (before any engine runs) finds its
    # upstream by name only: the channel's fallback name, looked up by the
    # system, which "ip netns exec" reads from this namespace's hosts file.
    etc = "/etc/netns/" + ns
    os.makedirs(etc, exist_ok=True)
    with open(etc + "/hosts", "w") as f:
        f.write("127.0.0.1 localhost\n%s %s\n" % (FRONT, " ".join(FALLBACK_NAMES)))
    # No name server here: the host's one sits behind the default route,
    # which leads nowhere, so each look-up (Chromium's first navigation
    # makes some) would wait for its time-out instead of failing at once.
    with open(etc + "/resolv.conf", "w") as f:
        f.write("nameserver 127.0.0.1\n")
    try:
        for c in (["link", "set", "lo", "up"], ["link", "add", "vk0", "type", "veth", "peer", "name", "vk1"],
                  ["addr", "add", FRONT + "/24", "dev", "vk0"], ["link", "set", "vk0", "up"], ["link", "set", "vk1", "up"],
                  # A machine online has a default route: the program's direct
                  # connections leave by its interface once capture runs.
                  ["route", "add", "default", "dev", "vk0", "metric", "200"]):
            subprocess.run(["ip", "-n", ns] + c, check=True)
        # The uplink to the relay side runs through a bridge namespace, whose
        # bridge delays each frame (the kernel has no netem): answers under
        # a millisecond count as lost.
        subprocess.run(["ip", "link", "add", UPLINK, "netns", ns, "type", "veth", "peer", "name", "brc", "netns", bridge_ns],
                       check=True)
        subprocess.run(["ip", "link", "add", "bre", "netns", bridge_ns, "type", "veth", "peer", "name", "vkr1", "netns",
                        relay_ns], check=True)
        subprocess.run(["ip", "-n", ns, "addr", "add", UPLINK_IP + "/24", "dev", UPLINK], check=True)
        subprocess.run(["ip", "netns", "exec", bridge_ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"], check=True)
        for n, dev in ((ns, UPLINK), (bridge_ns, "brc"), (bridge_ns, "bre"), (relay_ns, "vkr1")):
            subprocess.run(["ip", "netns", "exec", n, "ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro", "off"],
                           check=True, capture_output=True)
        for dev in ("brc", "bre"):
            subprocess.run(["ip", "-n", bridge_ns, "link", "set", dev, "up"], check=True)
        for c in (["link", "set", "lo", "up"], ["addr", "add", RELAY_IP + "/24", "dev", "vkr1"], ["link", "set", "vkr1", "up"]) + \
                tuple(["addr", "add", a + "/32", "dev", "lo"] for a in RESOLVERS + [GAME_IP]):
            subprocess.run(["ip", "-n", relay_ns] + c, check=True)
        env = dict(os.environ, VELKOR_WEB_NS=ns, VELKOR_WEB_RELAY_NS=relay_ns, VELKOR_WEB_BRIDGE_NS=bridge_ns)
        return subprocess.run(["ip", "netns", "exec", ns, sys.executable] + sys.argv, env=env, timeout=timeout).returncode
    finally:
        for n in (relay_ns, bridge_ns, ns):
            # What the cases started there, should they have been cut short
            # (and what the program started detached: its crash watcher, a
            # restart's new program).
            for pid in subprocess.run(["ip", "netns", "pids", n], capture_output=True, text=True).stdout.split():
                subprocess.run(["kill", "-9", pid])
            subprocess.run(["ip", "netns", "del", n])
        shutil.rmtree(etc, ignore_errors=True)


# The game server: each datagram answered with the address it came from. An
# answer that cannot go back (a datagram that left the program's host with
# its TUN adapter's address while no program captured) is dropped.
GAME_ECHO = """import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("listening", flush=True)
while True:
    data, peer = s.recvfrom(2048)
    try:
        s.sendto(peer[0].encode() + b" " + data, peer)
    except OSError:
        pass
"""


# The uplink's bridge: every frame between its two interfaces forwarded after
# a fixed delay, in order.
BRIDGE = """import select, socket, sys, time
a, b, delay = sys.argv[1], sys.argv[2], float(sys.argv[3]) / 1000
socks = {}
for name in (a, b):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    s.bind((name, 0))
    socks[name] = s
other = {socks[a]: socks[b], socks[b]: socks[a]}
queue = []
print("bridging", flush=True)
while True:
    wait = max(0.0, queue[0][0] - time.monotonic()) if queue else 1.0
    ready, _, _ = select.select(list(other), [], [], wait)
    for s in ready:
        frame, addr = s.recvfrom(65536)
        if addr[2] != socket.PACKET_OUTGOING:
            queue.append((time.monotonic() + delay, other[s], frame))
    now = time.monotonic()
    while queue and queue[0][0] <= now:
        _, out, frame = queue.pop(0)
        try:
            out.send(frame)
        except OSError:
            pass
"""


# The DNS server the program asks on the relay side: the channels' fallback
# names are the front, an IPv4 literal is itself (the local proxy resolves
# its upstream's host, literal or not, once bound to an interface).
DNS_SERVER = """import socket, struct, sys
names = {n.lower() + ".": sys.argv[3] for n in sys.argv[4:]}
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("answering", flush=True)
while True:
    q, peer = s.recvfrom(2048)
    try:
        at, labels = 12, []
        while q[at]:
            labels.append(q[at + 1:at + 1 + q[at]].decode())
            at += 1 + q[at]
        qtype = struct.unpack("!H", q[at + 1:at + 3])[0]
        question = q[12:at + 5]
        name = ".".join(labels).lower() + "."
        parts = name[:-1].split(".")
        ip = names.get(name) or (name[:-1] if len(parts) == 4 and all(p.isdigit() for p in parts) else None)
        answers = b""
        if ip and qtype == 1:
            answers = b"\\xc0\\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(ip)
        flags = 0x8180 if ip else 0x8183
        s.sendto(q[:2] + struct.pack("!HHHHH", flags, 1, 1 if answers else 0, 0, 0) + question + answers, peer)
    except (IndexError, struct.error, UnicodeDecodeError, OSError):
        pass
"""

# The servers' front as the internet has it: a connection bound to the
# uplink reaches the front's address on the relay side, which hands it on to
# the front's listener on the uplink's own address.
FRONT_FORWARD = """import socket, sys, threading
listen, target = sys.argv[1], sys.argv[2]
def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def serve(port):
    l = socket.socket()
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((listen, port))
    l.listen(64)
    while True:
        c, _ = l.accept()
        try:
            u = socket.create_connection((target, port), timeout=10)
            u.settimeout(None)
        except OSError:
            c.close()
            continue
        for a, b in ((c, u), (u, c)):
            threading.Thread(target=pipe, args=(a, b), daemon=True).start()
ports = [int(p) for p in sys.argv[3:]]
for port in ports[1:]:
    threading.Thread(target=serve, args=(port,), daemon=True).start()
print("forwarding", flush=True)
serve(ports[0])
"""


class RelaySide:
    """velkor-relay, its echo responder and the game server in the relay
    namespace, the servers' front as seen from there, and the uplink toward
    it (its link and the default route)."""

    def __init__(self, args, work):
        self.ns = os.environ["VELKOR_WEB_RELAY_NS"]
        self.procs = []
        conf = os.path.join(work, "relay.json")
        # The game server and the resolver its users reach through it live
        # on the relay's own host: its configuration lets them in.
        with open(conf, "w") as f:
            json.dump({"log": {"level": "info"},
                       "inbounds": [{"type": "vrn", "tag": "vrn-in", "listen": "::", "listen_port": RELAY_PORT,
                                     "allow_loopback_destination": True,
                                     "users": [{"user_id": RELAY_USER, "session_id": RELAY_SESSION, "routes": 4}]}],
                       "outbounds": [{"type": "direct", "tag": "direct-out"}], "route": {"final": "direct-out"}}, f)
        game = os.path.join(work, "game.py")
        with open(game, "w") as f:
            f.write(GAME_ECHO)
        bridge = os.path.join(work, "bridge.py")
        with open(bridge, "w") as f:
            f.write(BRIDGE)
        forward = os.path.join(work, "forward.py")
        with open(forward, "w") as f:
            f.write(FRONT_FORWARD)
        dns = os.path.join(work, "dns.py")
        with open(dns, "w") as f:
            f.write(DNS_SERVER)
        self.logs = {n: os.path.join(work, n + ".log") for n in ("bridge", "relay", "responder", "game", "forward", "dns")}
        self.start([sys.executable, bridge, "brc", "bre", "5"], "bridge", os.environ["VELKOR_WEB_BRIDGE_NS"])
        self.start([args.relay, "-c", conf], "relay")
        self.start([args.echoresponder, "--listen", RELAY_IP], "responder")
        self.start([sys.executable, game, GAME_IP, str(GAME_PORT)], "game")
        subprocess.run(["ip", "-n", self.ns, "addr", "add", PUBLIC_FRONT + "/32", "dev", "lo"], check=True)
        self.start([sys.executable, forward, PUBLIC_FRONT, UPLINK_IP, str(FRONT_PORT), "443"], "forward")
        self.start([sys.executable, dns, RELAY_IP, "53", PUBLIC_FRONT] + FALLBACK_NAMES, "dns")
        listening = lambda: subprocess.run(["ip", "netns", "exec", self.ns, "ss", "-Hlnu"], capture_output=True,
                                           text=True).stdout
        end = time.time() + 60  # a sanitizer build of the relay can take seconds to start
        tcp = lambda: subprocess.run(["ip", "netns", "exec", self.ns, "ss", "-Hltn"], capture_output=True, text=True).stdout
        up = lambda: all(":%d " % port in listening() for port in (RELAY_PORT, 9998, GAME_PORT, 53)) and \
            all("%s:%d " % (PUBLIC_FRONT, port) in tcp() for port in (FRONT_PORT, 443))
        while time.time() < end and not up():
            time.sleep(0.2)
        check(up(), "the relay side listens: %s %s" % (listening(), tcp()))
        # Below the default route of the program's TUN adapter.
        for c in (["link", "set", UPLINK, "up"], ["route", "add", "default", "via", RELAY_IP, "dev", UPLINK, "metric", "100"]):
            subprocess.run(["ip"] + c, check=True)

    def start(self, cmd, name, ns=None):
        err = open(self.logs[name], "w")
        self.procs.append(subprocess.Popen(["ip", "netns", "exec", ns or self.ns] + cmd, stdout=err, stderr=err))

    def stop(self):
        subprocess.run(["ip", "route", "del", "default", "via", RELAY_IP, "dev", UPLINK, "metric", "100"])
        subprocess.run(["ip", "link", "set", UPLINK, "down"])
        for p in self.procs:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)


class GameFlow:
    """The game's datagrams to the game server every 50 ms, each answer naming
    the address the server saw. A flow the router took before the profile's
    rule was there stays direct: until an answer comes through the relay, a
    new socket (a new flow) every 3 s."""

    def __init__(self):
        import socket, threading
        self.seen = []
        self.stopped = False
        self.lock = threading.Lock()

        def loop():
            sock, sent, carried = None, 0, False
            for n in range(20000):
                if self.stopped:
                    break
                if sock is None or (not carried and sent >= 60):
                    if sock:
                        sock.close()
                    sock, sent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM), 0
                    sock.settimeout(0.05)
                sent += 1
                try:
                    sock.sendto(b"tick %d" % n, (GAME_IP, GAME_PORT))
                    seen = sock.recv(2048).split(b" ", 1)[0].decode()
                    carried = carried or seen != UPLINK_IP
                    with self.lock:
                        self.seen.append(seen)
                except OSError:
                    pass
                time.sleep(0.05)
            if sock:
                sock.close()

        self.thread = threading.Thread(target=loop, daemon=True)
        self.thread.start()

    def recent(self, n=20):
        with self.lock:
            return list(self.seen[-n:])

    def stop(self):
        self.stopped = True
        self.thread.join(10)


def http(method, url, body=None):
    req = urllib.request.Request(url, data=None if body is None else json.dumps(body).encode(), method=method,
                                 headers={"Content-Type": "application/json"})
    return urllib.request.urlopen(req, timeout=10).read().decode()


class Servers:
    """The coordination server, the account API and their TLS front."""

    def __init__(self, args, work):
        self.work = work
        self.procs = []
        accounts = os.path.join(work, "accounts.json")
        with open(accounts, "w") as f:
            json.dump([{"entry": "player@example.test", "password": "hunter22", "id": 42, "abilities": ["beta"],
                        "log_level": "debug", "name": "Sam", "gamer_tag": "Kestrel"}], f)
        self.api_log = os.path.join(work, "api.log")
        api = self.start([sys.executable, args.account_api, "--listen", API, "--accounts", accounts, "--otp", OTP,
                          "--log", self.api_log], "api")
        check(api.stdout.readline().strip() == "listening", "the account API started")
        coord = self.start(["/usr/bin/python3", args.coordserver, "--proto-dir", args.proto_dir], "coord",
                           env=dict(os.environ, COORDSERVER_HOST="127.0.0.1"), stdin=True)
        ports = {}
        while len(ports) < 3:
            line = coord.stdout.readline()
            if not line:
                break
            word, _, port = line.strip().partition(" ")
            ports[word] = int(port)
        self.control = "http://127.0.0.1:%d" % ports["control"]
        self.front(ports["ws"], ports["http"])
        check(http("POST", self.control + "/catalog", CATALOG) == "{}", "the catalogue was taken")
        self.updates(args.update_server)

    def updates(self, server):
        """The test update server with one signed release on the beta channel."""
        d = os.path.join(self.work, "updates")
        c = os.path.join(d, "content")
        os.makedirs(os.path.join(c, "files"))
        os.makedirs(os.path.join(c, "beta"))
        os.makedirs(os.path.join(c, "repos", "velkor", "velkor-releases"))
        archive = os.path.join(c, "files", "release.zip")
        with zipfile.ZipFile(archive, "w") as z:
            info = zipfile.ZipInfo("velkor/velkor")
            info.external_attr = 0o100755 << 16
            z.writestr(info, "#!/bin/sh\necho new\n" + "#" * 64)
            z.writestr("velkor/README", "release notes\n")
        self.update_key = os.path.join(d, "update.pub")
        run = lambda *a: subprocess.run(list(a), check=True, capture_output=True)
        run("openssl", "genpkey", "-algorithm", "ed25519", "-out", d + "/update.key")
        run("openssl", "pkey", "-in", d + "/update.key", "-pubout", "-out", self.update_key)
        # Signed as the release signer does: for its version, channel and system.
        signed = json.loads(run(sys.executable, server, "sign", d + "/update.key", archive, "1.3.0", "beta",
                                "linux", "amd64").stdout)
        # Published when the suite asks for it (publish_update).
        manifest = {"schemaVersion": 1, "version": "1.3.0", "channel": "beta", "notes": "better",
                    "artifacts": [dict(signed, url="/files/release.zip", platform="linux", arch="amd64")]}
        with open(os.path.join(c, "repos", "velkor", "velkor-releases", "releases"), "w") as f:
            f.write("[]")
        p = self.start([sys.executable, server, d], "updates")
        line = p.stdout.readline().strip()
        check(line.startswith("listening "), "the update server started: %r" % line)
        self.update_base = "https://127.0.0.1:%s" % line.split(" ", 1)[-1]
        self.update_ca = os.path.join(d, "ca.pem")
        self.update_log = os.path.join(d, "requests.log")
        self.manifest = (os.path.join(c, "beta", "manifest.json"), manifest)

    def publish_update(self):
        path, manifest = self.manifest
        with open(path, "w") as f:
            json.dump(manifest, f)

    def start(self, cmd, name, env=None, stdin=False):
        err = open(os.path.join(self.work, name + ".err"), "w")
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.PIPE if stdin else None,
                             text=True, env=env)
        self.procs.append(p)
        return p

    def front(self, ws, sync):
        d = os.path.join(self.work, "front")
        os.makedirs(os.path.join(d, "tmp"))
        run = lambda *a: subprocess.run(list(a), check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
            "-subj", "/CN=Velkor test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", d + "/ca.key", "-out", d + "/ca.pem")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-subj", "/CN=velkor test front", "-keyout", d + "/server.key", "-out", d + "/server.csr")
        with open(d + "/server.ext", "w") as f:
            f.write("subjectAltName=IP:%s,IP:%s,%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                    % (FRONT, PUBLIC_FRONT, ",".join("DNS:" + n for n in FALLBACK_NAMES)))
        run("openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
            "-CAcreateserial", "-days", "1", "-extfile", d + "/server.ext", "-out", d + "/server.pem")
        self.ca = d + "/ca.pem"
        # The coordinator's link to the coordination server; everything else
        # (sign-in, the account record) to the account API.
        conf = """daemon off;
master_process on;
worker_processes 1;
user root;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log notice;
events { worker_connections 256; }
http {
  access_log %(d)s/access.log;
  client_body_temp_path %(d)s/tmp/body;
  proxy_temp_path %(d)s/tmp/proxy;
  map $http_upgrade $connection_upgrade { default upgrade; '' close; }
  server {
    listen %(front)s:%(port)d ssl;
    listen %(front)s:443 ssl;
    listen %(uplink)s:%(port)d ssl;
    listen %(uplink)s:443 ssl;
    ssl_certificate %(d)s/server.pem;
    ssl_certificate_key %(d)s/server.key;
    location = /coordinator.Coordinate {
      proxy_pass http://127.0.0.1:%(ws)d;
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_buffering off;
      proxy_read_timeout 1h;
    }
    location ~ ^/(sync|user/name)$ {
      proxy_pass http://127.0.0.1:%(sync)d;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
    location / {
      proxy_pass http://%(api)s;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
""" % {"d": d, "front": FRONT, "uplink": UPLINK_IP, "port": FRONT_PORT, "ws": ws, "sync": sync, "api": API}
        with open(d + "/nginx.conf", "w") as f:
            f.write(conf)
        self.start(["nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"], "nginx")
        end = time.time() + 10
        while not os.path.exists(d + "/nginx.pid") and time.time() < end:
            time.sleep(0.1)
        check(os.path.exists(d + "/nginx.pid"), "the TLS front started")

    def received(self):
        return json.loads(http("GET", self.control + "/received"))

    def api(self):
        return json.loads(http("GET", self.control + "/api"))

    def api_paths(self):
        with open(self.api_log) as f:
            return [json.loads(l)["path"] for l in f if l.strip()]

    def push(self, kind, record, value):
        http("POST", self.control + "/push", {"type": kind, "record": record, "json": value})

    def script(self, path, status=0, body=None, delay=0):
        http("POST", "http://%s/_script" % API, {"path": path, "status": status, "body": body, "delay": delay})

    def stop(self):
        for p in reversed(self.procs):
            if p.stdin:
                p.stdin.close()
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


class Host:
    """tools/webhost: the shell and the service with their embedded front end."""

    def __init__(self, args, servers, work, extra=()):
        state = os.path.join(work, "state")
        os.makedirs(os.path.join(state, "home"), exist_ok=True)
        # The bridge's key for this run, which its pages carry in their address.
        self.key = secrets.token_hex(32)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(state, "home"), XDG_DATA_HOME=os.path.join(state, "data"),
                   XDG_RUNTIME_DIR=state, TMPDIR=state, SSL_CERT_FILE=servers.update_ca, VELKOR_BRIDGE_KEY=self.key)
        self.out = open(os.path.join(work, "webhost.log"), "w", buffering=1)
        self.p = subprocess.Popen([args.webhost, "--listen", "127.0.0.1:0", "--endpoint", "%s:%d" % (FRONT, FRONT_PORT),
                                   "--ca", servers.ca, "--state", state, "--version", args.version,
                                   "--update-base", servers.update_base, "--update-key", servers.update_key,
                                   "--internet-checks", "on"] + list(extra),
                                  stdout=subprocess.PIPE, stderr=self.out, stdin=subprocess.PIPE, text=True, env=env)
        self.port = 0
        for _ in range(20):  # the program's own lines (the updater's) come first
            line = self.p.stdout.readline().strip()
            if not line or line.startswith("listening "):
                break
            self.out.write(line + "\n")
        if line.startswith("listening "):
            self.port = int(line.rsplit(":", 1)[1])
        check(self.port > 0, "webhost listens: %r" % line)
        # The rest of its standard output (the program's own lines) to the log.
        import threading
        threading.Thread(target=lambda: [self.out.write(l) for l in self.p.stdout], daemon=True).start()

    def page(self, window):
        return "http://127.0.0.1:%d/?window=%s&key=%s" % (self.port, window, self.key)

    def emit(self, name, data):
        """An event to the pages through the shell's event bridge."""
        problems = fakehost.event_problems(name, data)
        check(not problems, "event %s outside the contract: %s" % (name, problems))
        self.p.stdin.write("emit %s %s\n" % (name, json.dumps(data)))
        self.p.stdin.flush()

    def stop(self):
        self.p.stdin.close()
        try:
            self.p.wait(20)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait(5)


# The bound calls with the page's clock (milliseconds), made before the page's
# first script: the bridge's call log is wrapped as it is published.
PROXY_WAIT_TIMES = """
window.__callTimes = [];
Object.defineProperty(window, "__velkorCalls", {configurable: true, set(log) {
  const push = log.push;
  log.push = function (...items) {
    for (const c of items) window.__callTimes.push([c.method, performance.now()]);
    return push.apply(this, items);
  };
  Object.defineProperty(window, "__velkorCalls", {value: log, writable: true, configurable: true});
}});
"""


def calls(p, method=None):
    """The page's logged bridge calls (this page load), names or one method's arguments."""
    log = p.js("return (window.__velkorCalls || []).map(c => [c.method, c.args])") or []
    if method is None:
        return [m for m, _ in log]
    return [a for m, a in log if m == method]


def bound(p, method, *args):
    """Calls one of the program's bound methods from the page, past its call log."""
    ids = open(os.path.join(ROOT, "src/desktop/shell/bound_ids.ts")).read()
    mid = int(ids.split("  %s: " % method, 1)[1].split(",", 1)[0])
    return p.d.execute_async_script("var done = arguments[arguments.length - 1];"
                                    "window.velkor.call(%d, ...%s).then(done, function (e) { done('error: ' + e); })"
                                    % (mid, json.dumps(list(args))))


def count_events(p, name):
    p.js("window.__seen = window.__seen || {}; if (!(%s in window.__seen)) { window.__seen[%s] = 0;"
         "window.velkor.on(%s, function () { window.__seen[%s]++; }); }" % ((json.dumps(name),) * 4))


def seen(p, name):
    return p.js("return (window.__seen || {})[%s] || 0" % json.dumps(name))


def run(lang, args, servers, work):
    rtl = lang == "fa"
    host = Host(args, servers, work)
    # A fresh profile in the user's language: the front end starts in the
    # browser's language until the settings say otherwise.
    p = pages.Page(host, args.shots, lang, os.path.join(work, "profile-" + lang), ["--lang=" + lang],
                   {"intl.accept_languages": lang})
    p.base = host.page("main")
    try:
        # 1. A new user on a fresh profile.
        p.open()
        p.wait("driver dialog", lambda: p.has(p.testid("install-driver")), 30)
        check(p.js("return document.documentElement.dir") == ("rtl" if rtl else "ltr"), lang + ": page direction")
        p.settle()  # the dialog fades in
        p.shot("service-driver-dialog")
        check("ReloadService" not in calls(p), lang + ": no ReloadService before the driver")
        p.click("install-driver")
        p.wait("sign-in page", lambda: p.route() == "#/auth" and p.has(p.testid("entry")), 60)
        p.shot("service-sign-in")
        check(ordered(calls(p), ["IsDriverInstalled", "InstallDriver", "ReloadService", "IsLocalProxyRunning"]),
              lang + ": driver, reload, proxy wait in order: %s" % calls(p))
        p.type("entry", "new-%s@example.test" % lang)
        p.click("continue")
        p.wait("register form", lambda: p.has(p.testid("confirm")), 20)
        p.type("otp", OTP)
        p.type("password", "secret-pass")
        p.type("confirm", "secret-pass")
        p.click("register")
        p.wait("overview", lambda: p.has('[data-page="overview"]'), 240)
        p.wait("catalogue on the overview", lambda: p.has(p.testid("latest") + " " + p.testid("title-t1")), 30)
        names = calls(p)
        check(ordered(names, ["ReloadService", "IsLocalProxyRunning", "SetAccessToken", "Connect", "GetOptimizeProgress",
                              "GetIfaceEntryRTTs", "SetVirtualAdapter", "StartProxy", "ClearDNSCache"]),
              lang + ": start-up order: %s" % names)
        title = "Arena Clash" if lang == "en" else "نبرد آرنا"
        check(title in p.text(p.testid("latest")), lang + ": the server's title on the overview: %r" % p.text(p.testid("latest")))
        got = [r["type"] for r in servers.received()]
        check("UPDATE_SESSION" in got and "UPDATE_GET_TITLES" in got and "UPDATE_USER_DATA" in got,
              lang + ": the coordinator synced with the server: %s" % sorted(set(got)))
        api = servers.api_paths()
        for path in ("/check", "/otp", "/register", "/token", "/data"):
            check(path in api, lang + ": the account API saw %s through the local proxy: %s" % (path, api))
        # A new account has no gamer tag: the prompt's choice goes through the
        # coordinator to the server's player-name call.
        p.wait("gamer tag prompt", lambda: p.has(p.testid("gamer-tag")), 20)
        p.type("gamer-tag", "Falcon-" + lang)
        p.click("gamer-tag-save")
        p.wait("gamer tag prompt closed", lambda: not p.has(p.testid("gamer-tag")), 20)
        check(["Falcon-" + lang] in calls(p, "SetGamerTag"), lang + ": SetGamerTag")
        p.wait("the server's player-name call", lambda: any(r.get("path") == "/user/name" for r in servers.api()), 20)
        time.sleep(1)
        p.shot("service-overview")
        # The title bar through the shell: maximising comes back as
        # "WindowMaximised", which the bar reads again.
        label = lambda: p.js("return document.querySelector('[data-testid=win-max]').getAttribute('aria-label')")
        before = label()
        p.click("win-max")
        p.wait("restore label from the shell", lambda: label() != before)
        p.click("win-max")
        p.wait("maximise label again", lambda: label() == before)

        # 2. A title page with the coordinator's events.
        for name in ("profiles", "profile-chart"):
            count_events(p, name)
        go(p, "/title/t1", "title")
        ranked = "Ranked" if lang == "en" else "رتبه‌ای"
        p.wait("profiles of the title", lambda: ranked in p.text(p.testid("profiles")), 20)
        p.wait("chart watch", lambda: ["p1", "1m", "", ""] in calls(p, "WatchProfileChart"))
        p.wait("one visit", lambda: calls(p, "VisitTitle") == [["t1"]])
        renamed = {"en": "Ranked EU", "fa": "رتبه‌ای اروپا"}
        servers.push("BROADCAST_PROFILE_UPDATE", "Profile",
                     dict(CATALOG["profiles"][0], name=renamed, updated_at="2026-12-17T08:00:00Z"))
        p.wait("pushed profile shown", lambda: renamed[lang] in p.text(p.testid("profiles")), 20)
        check(seen(p, "profiles") >= 1, lang + ": a \"profiles\" event from the coordinator")
        # Routes split by protocol: the profile's own state, saved through the
        # coordinator to the server.
        p.js("document.querySelector('[data-testid=split-routes] input').click()")
        p.wait("split routes saved", lambda: any(a and a[0].get("udp_connections") == 1 and a[0].get("route_connections") is None
                                                 for a in calls(p, "SaveProfileState")))
        p.wait("TCP and UDP counts", lambda: p.has(p.testid("split-tcp")) and p.has(p.testid("split-udp")))
        p.js("document.querySelector('[data-testid=routes]').scrollIntoView()")
        time.sleep(0.4)
        p.shot("service-title-split")
        p.wait("the server got the profile state", lambda: any(r["type"] == "SAVE_PROFILE_STATE" for r in servers.received()), 20)
        # The location mode goes as the program's routing mode (regional 1),
        # which the shell takes; its regions are the catalogue's.
        p.js("document.querySelector('[data-testid=mode] [role=combobox]').dispatchEvent("
             "new MouseEvent('mousedown', {bubbles: true, button: 0}))")
        p.wait("mode menu", lambda: p.has('[role=option][data-value=region]'))
        p.js("document.querySelector('[role=option][data-value=region]').click()")
        p.wait("region mode saved", lambda: any(a and a[0].get("mode") == 1 for a in calls(p, "SaveProfileState")))
        refused = p.js("return (window.__velkorCalls || []).filter(c => c.method === 'SaveProfileState' && c.error)"
                       ".map(c => c.error)")
        check(not refused, lang + ": the profile states were taken: %s" % refused)
        p.wait("the regions to choose", lambda: p.js("return document.querySelectorAll('[data-testid=location] .MuiChip-root').length") > 0)
        p.shot("service-title")
        set_visible(p, False)
        p.wait("watch stopped when hidden", lambda: ["p1", "", "", ""] in calls(p, "WatchProfileChart"))
        set_visible(p, True)
        p.wait("watch again when shown", lambda: calls(p, "WatchProfileChart")[-1] == ["p1", "1m", "", ""])

        # The other user pages on the real service: each mounts and makes its
        # calls (their live data needs relays this namespace does not have).
        for route, page, methods in [
            ("/titles", "titles", ["DetectedTitles", "GetTitleStates"]),
            ("/connections", "connections", []),
            ("/monitoring", "monitoring", ["SetNetworkMonitorRange", "GetServerDirectory"]),
            ("/multi-internet", "multi-internet", []),
            ("/bandwidth-control", "bandwidth", ["SetAppTrafficWatch", "Gaming"]),
            ("/network-map", "network-map", []),
            ("/settings", "settings", ["GetVersion"]),
            ("/profile", "profile", []),
            ("/console", "console", []),
        ]:
            if not go(p, route, page):
                continue
            for m in methods:
                p.wait("%s calls %s" % (route, m), lambda: m in calls(p))
        check("0.1.0-beta.1" in p.text(p.testid("version")) if go(p, "/settings", "settings") else False,
              lang + ": the program's version on the settings page: %r" % p.text(p.testid("version")))
        check(any(a[1] is True for a in calls(p, "SetAppTrafficWatch")) and any(a[1] is False for a in calls(p, "SetAppTrafficWatch")),
              lang + ": the bandwidth page watched and stopped: %s" % calls(p, "SetAppTrafficWatch"))
        p.shot("service-settings")

        # 3. The admin gate on a release channel without an administrator.
        go(p, "/admin/traffic", "overview")
        time.sleep(1)
        check(p.route() == "#/overview" and not calls(p, "SetAllTrafficWatch"), lang + ": /admin/traffic lands on the overview")

        # 4. A reload with offline data younger than 24 h: the fast start.
        p.open()
        p.wait("overview after reload", lambda: p.has('[data-page="overview"]'), 30)
        p.wait("fast start done", lambda: "StartProxy" in calls(p), 60)
        names = calls(p)
        check("LoadOfflineData" in names and names.index("LoadOfflineData") < names.index("StartProxy")
              and "ClearDNSCache" not in names, lang + ": fast start calls: %s" % names)
        p.shot("service-fast-start")

        # 5. The account API refuses the session, with 401 and with 403: the
        # service reset, the sign-in page, then a password sign-in for an
        # existing account.
        for status in (401, 403):
            servers.script("/data", status, {"code": "unauthenticated", "message": "no"})
            p.open()
            p.wait("sign-in after %d" % status, lambda: p.route() == "#/auth", 60)
            p.wait("the session cleared after %d" % status, lambda: "ClearOfflineData" in calls(p), 30)
            check("StopService" in calls(p), lang + ": %d resets the service: %s" % (status, calls(p)))
            p.shot("service-after-%d" % status)
            servers.script("/data", 0)
            sign_in_password(p, "player@example.test", "hunter22")
            p.click("sign-in")
            p.wait("overview for the existing account after %d" % status, lambda: p.has('[data-page="overview"]'), 120)
            p.wait("the player's tag", lambda: p.text(p.testid("player-name")) == "Kestrel", 20)
        p.shot("service-password")

        # 6. "client_version_outdated" on a new start of the program (the
        # window's session storage empty, no offline data, so the normal
        # start): update required, the start page kept, the session kept.
        def new_start():
            bound(p, "ClearOfflineData")
            p.js("sessionStorage.clear()")
            p.open()

        servers.script("/data", 403, {"code": "client_version_outdated", "message": "update the client"})
        new_start()
        p.wait("update required", lambda: "CheckForUpdates" in calls(p) and p.has(p.testid("error")), 60)
        check(p.route() == "#/start-service", lang + ": stays on the start page when outdated: %s" % p.route())
        check("ClearOfflineData" not in calls(p) and "StartProxy" not in calls(p),
              lang + ": outdated keeps the session and starts nothing: %s" % calls(p))
        if lang == "en":
            check("An update is required" in p.text(p.testid("error")), "en: update text: %r" % p.text(p.testid("error")))
        p.shot("service-update-required")

        # 7. Cancel while the account loads (the account API holds its answer
        # back): nothing of the application follows; retry starts again.
        servers.script("/data", 0, delay=4)
        asked = servers.api_paths().count("/data")
        new_start()
        p.wait("the account load under way", lambda: servers.api_paths().count("/data") > asked and p.has(p.testid("cancel")), 60)
        p.click("cancel")
        p.wait("cancelled", lambda: p.has(p.testid("retry")))
        time.sleep(4.5)  # the account answers; nothing may follow it
        p.shot("service-cancelled")
        names = calls(p)
        check("CancelConnect" in names and not {"SetAccessToken", "Connect", "StartProxy"} & set(names),
              lang + ": cancel: %s" % names)
        check(p.route() == "#/start-service" and p.has(p.testid("retry")), lang + ": cancel stays on the start page")
        if lang == "en":
            check(p.text(p.testid("status")) == "Start-up cancelled", "en: cancel text: %r" % p.text(p.testid("status")))
        # The account now has the admin ability: the retry's new engine loads
        # it, which turns the admin tools on.
        servers.script("/data", 200, ADMIN_RECORD)
        p.click("retry")
        p.wait("overview after retry", lambda: p.has('[data-page="overview"]'), 240)
        check("StartProxy" in calls(p), lang + ": retry starts capture: %s" % calls(p))

        # 8. The admin tools window with the admin tools on: English and left
        # to right in either language; without relays their data is empty.
        p.wait("admin tools on", lambda: bound(p, "AdminToolsEnabled") is True, 60)
        main_tab = p.d.current_window_handle
        p.d.switch_to.new_window("tab")
        p.d.get(host.page("admin-tools") + "#/admin/connections")
        for route, page, methods in [
            ("/admin/connections", "admin-connections", ["GetTitles", "GetProfiles", "GetNodes"]),
            ("/admin/dead", "admin-dead", ["GetDeadServers"]),
            ("/admin/dns", "admin-dns", ["GetDNSQueries"]),
            ("/admin/drafter", "admin-drafter", ["GetProfileDrafts", "GetNodeGroups"]),
            ("/admin/insights", "admin-insights", []),
            ("/admin/live", "admin-live", ["GetNodes"]),
            ("/admin/logs", "admin-logs", []),
            ("/admin/path-pings", "admin-path-pings", ["ListPathPings"]),
            ("/admin/relays", "admin-relays", ["GetRoutes"]),
            ("/admin/routes", "admin-routes", []),
            ("/admin/traffic", "admin-traffic", ["SetAllTrafficWatch"]),
        ]:
            before = len(calls(p)) if route != "/admin/connections" else 0
            if not go(p, route, page):
                continue
            for m in methods:
                p.wait("%s calls %s" % (route, m), lambda: m in calls(p)[before:])
            check(p.js("return document.documentElement.lang") == "en"
                  and p.js("return getComputedStyle(document.querySelector('[data-page]')).direction") == "ltr",
                  lang + ": %s in English, left to right" % route)
            if route in ("/admin/connections", "/admin/traffic"):
                p.settle()
                p.shot("service-" + page)
        check(any(a[1] is True for a in calls(p, "SetAllTrafficWatch")), lang + ": the admin traffic watcher: %s"
              % calls(p, "SetAllTrafficWatch"))
        p.d.close()
        p.d.switch_to.window(main_tab)

        # 9. Live events: the program's own feeds, and recorded payloads the
        # namespace cannot produce (no relays) through its own event bridge.
        go(p, "/title/t1", "title")
        p.wait("chart watch", lambda: calls(p, "WatchProfileChart")[-1] == ["p1", "1m", "", ""])
        # The program feeds the watched chart itself (twice a second, empty
        # here): a recorded payload is drawn when it comes and the next one of
        # the program's replaces it. With the page hidden the watch stops, and
        # the recorded payload stays on the page.
        count_events(p, "profile-chart")
        series = lambda: p.js("return document.querySelector('[data-testid=profile-latency]').dataset.series")
        p.wait("the program's own chart events", lambda: seen(p, "profile-chart") >= 2, 20)
        recorded = fakehost._profile_chart(None, ["p1", "1m"])
        # The program's next payload may replace it within a poll: every
        # drawn state is kept as it is drawn.
        p.js("window.__series = []; new MutationObserver(function () {"
             " var el = document.querySelector('[data-testid=profile-latency]');"
             " if (el) window.__series.push(el.dataset.series); })"
             ".observe(document.body, {subtree: true, childList: true, attributes: true,"
             " attributeFilter: ['data-series']});")
        host.emit("profile-chart", recorded)
        p.wait("recorded chart drawn", lambda: "2" in p.js("return window.__series"), 20)
        p.wait("the program's next chart replaces it", lambda: series() == "0", 20)
        set_visible(p, False)
        p.wait("watch stopped when hidden", lambda: calls(p, "WatchProfileChart")[-1] == ["p1", "", "", ""])
        time.sleep(1.5)
        host.emit("profile-chart", recorded)
        p.wait("live chart drawn", lambda: series() == "2"
               and len(p.js("return document.querySelectorAll('[data-testid=diagram-route]')") or []) == 2, 20)
        host.emit("relay-path", {"id": "e1", "kind": "route-swapped", "profile_id": "p1", "is_tcp": False})
        p.wait("route protection", lambda: p.has(p.testid("protected")), 20)
        p.js("document.querySelector('[data-testid=profile-latency]').scrollIntoView()")
        time.sleep(1)
        check(series() == "2", lang + ": no chart of the program's while the watch is stopped")
        p.shot("service-live-chart")
        set_visible(p, True)
        p.wait("watch again when shown", lambda: calls(p, "WatchProfileChart")[-1] == ["p1", "1m", "", ""])

        # The internet status page and the interface and location monitors:
        # the program's own feed for the watched range or key, stopped with
        # the page hidden; a recorded payload then stays drawn.
        pairs = str.maketrans("۰۱۲۳۴۵۶۷۸۹", "0123456789")
        for route, page, event, watch, stopped, recorded, drawn in [
            ("/monitoring", "monitoring", "network-monitor",
             lambda: any(a[1:2] == ["1m"] for a in calls(p, "SetNetworkMonitorRange")),
             lambda: calls(p, "SetNetworkMonitorRange")[-1][1:2] == [""],
             fakehost._network_monitor(None, ["w", "1m"]),
             lambda: p.has(p.testid("iface-eth0"))),
            ("/monitoring/vk0", "interface-monitor", "interface-monitor",
             lambda: any(a[1:3] == ["vk0", "1m"] for a in calls(p, "SetInterfaceMonitorRange")),
             lambda: calls(p, "SetInterfaceMonitorRange")[-1][1:3] == ["vk0", ""],
             fakehost._interface_monitor(None, ["w", "vk0", "1m"]),
             lambda: "fra-1" in p.text(p.testid("iface-servers"))
             and p.js("return document.querySelector('[data-testid=iface-latency]').dataset.series") == "1"),
            ("/monitoring/location/de-fra", "location-monitor", "location-monitor",
             lambda: any(a[1:3] == ["de-fra", "1m"] and a[4] is True for a in calls(p, "SetLocationMonitor")),
             lambda: calls(p, "SetLocationMonitor")[-1][4] is False,
             fakehost._location_monitor(None, ["w", "de-fra"]),
             lambda: "Frankfurt" in p.text('[data-page="location-monitor"]')
             and p.js("return document.querySelector('[data-testid=location-latency]').dataset.series") == "2"),
        ]:
            count_events(p, event)
            go(p, route, page)
            p.wait("%s watched" % route, watch)
            p.wait("the program's own %s events" % event, lambda: seen(p, event) >= 2, 20)
            set_visible(p, False)
            p.wait("%s unwatched when hidden" % route, stopped)
            time.sleep(1.5)
            host.emit(event, recorded)
            p.wait("recorded %s drawn" % event, drawn, 20)
            time.sleep(1)
            check(drawn(), lang + ": no %s of the program's while the page is hidden" % event)
            p.shot("service-live-" + ("monitor" if page == "monitoring" else page))
            set_visible(p, True)
            p.wait("%s watched again when shown" % route, watch)

        # Bandwidth control: the program's own snapshots while watched; with
        # the page hidden the watch stops, and a recorded snapshot then is
        # not taken, while the gaming state is; shown again, a recorded
        # snapshot is drawn.
        count_events(p, "app-traffic")
        go(p, "/bandwidth-control", "bandwidth")
        p.wait("traffic watch", lambda: calls(p, "SetAppTrafficWatch") and calls(p, "SetAppTrafficWatch")[-1][1] is True)
        p.wait("the program's own snapshots", lambda: seen(p, "app-traffic") >= 2, 20)
        snap = fakehost.app_snapshot(False)
        snap["apps"][0]["download_speed"] = 3 << 20
        apps = lambda: len(p.js("return document.querySelectorAll('[data-testid=app-row]')") or [])
        set_visible(p, False)
        p.wait("unwatched when hidden", lambda: calls(p, "SetAppTrafficWatch")[-1][1] is False)
        host.emit("app-traffic", snap)
        host.emit("gaming-state", True)
        p.wait("gaming", lambda: p.text(p.testid("gaming")) in ("Gaming", "در حال بازی"), 20)
        check(apps() == 0, lang + ": no snapshot taken while unwatched")
        set_visible(p, True)
        p.wait("watched again", lambda: calls(p, "SetAppTrafficWatch")[-1][1] is True)
        # The program's own next snapshot (no programs here) may replace the
        # recorded one within a poll: it is sent again before each look.
        def recorded_shows(cond):
            host.emit("app-traffic", snap)
            time.sleep(0.1)
            return cond()
        p.wait("live snapshot", lambda: recorded_shows(
            lambda: "3.0 MB/s" in p.text(p.testid("apps")).translate(pairs) and apps() == 2), 20)
        # The program cannot read these programs' files: their names come
        # from the snapshot.
        p.wait("programs by name", lambda: recorded_shows(
            lambda: "arena.exe" in p.text(p.testid("apps")) and "browser.exe" in p.text(p.testid("apps"))))
        recorded_shows(lambda: None)
        p.shot("service-live-bandwidth")

        # The frame on the overview: interface optimisation rows by sequence
        # number and the takeover and rejected-connection notices (recorded),
        # then the program's own updater against the test update server: a
        # release published now is checked, downloaded, verified and staged,
        # each state word sent as "update-progress" and read again, and the
        # frame ends on the restart offer.
        go(p, "/overview", "overview")
        host.emit("iface-optimize", {"name": "eth0", "seq": 2, "state": "probing", "completed": 1, "total": 4, "progress": 25, "reachable": 0})
        host.emit("iface-optimize", {"name": "eth0", "seq": 1, "state": "done", "completed": 4, "total": 4, "progress": 100, "best_ms": 9, "reachable": 3})
        p.wait("interface row", lambda: p.has(p.testid("iface-row-eth0")), 20)
        time.sleep(0.3)
        row = p.text(p.testid("iface-row-eth0")).translate(pairs)
        check("1" in row and "4" in row and "9" not in row, lang + ": an older interface row is ignored: %r" % row)
        host.emit("traffic-takeover", {"active": True, "adapter": "OtherVPN", "route": True, "dns": False})
        host.emit("connection-rejected", {"profile_id": "p1", "title_id": "1", "code": "no_route", "network": "udp"})
        p.wait("notices", lambda: "OtherVPN" in p.text(p.testid("takeover-notice"))
               and ranked in p.text(p.testid("rejected-notice")), 20)
        # The program's own interface run: a row for this namespace's vk0 (as
        # the interface monitor reports one without internet), whose retry
        # reaches the coordinator; its run comes back with the program's own
        # sequence numbers (no servers here, so it ends unavailable).
        p.js("window.__iface = []; window.velkor.on('iface-optimize', function (e) { window.__iface.push(e); })")
        host.emit("iface-optimize", {"name": "vk0", "seq": 0, "state": "unavailable", "reason": "no_internet", "completed": 0, "total": 0, "progress": 0, "reachable": 0})
        p.wait("vk0 row", lambda: p.has(p.testid("iface-row-vk0") + " button"), 20)
        p.js("document.querySelector('[data-testid=iface-row-vk0] button').click()")
        p.wait("RetryInterfaceCheck", lambda: ["vk0"] in calls(p, "RetryInterfaceCheck"))
        # In the run's order: the coordinator sends each event on a task of its
        # own, so two of them may reach the page the other way round (the row
        # follows the sequence numbers).
        own = lambda: [(e.get("state"), e.get("reason")) for e in sorted(p.js("return window.__iface"), key=lambda e: e.get("seq", 0))
                       if e.get("name") == "vk0" and e.get("seq", 0) > 0]
        # The coordinator refuses a retry while an optimisation runs (the
        # start's own): asked again, a bounded number of times, until it takes one.
        answers = []
        for _ in range(30):
            if ("probing", None) in own():
                break
            answers.append(bound(p, "RetryInterfaceCheck", "vk0"))
            if answers[-1] is True:
                break
            time.sleep(1)
        if not p.wait("the program's run of vk0, probing, then unavailable without servers (retries answered %s)" % answers,
                      lambda: ordered(own(), [("probing", None), ("unavailable", "no_servers")]), 30):
            print("vk0 events:", p.js("return window.__iface"), flush=True)
        # The page draws the row a moment after the event reached it.
        p.wait("the row follows the program",
               lambda: p.text(p.testid("iface-row-vk0")) and ("Unavailable" in p.text(p.testid("iface-row-vk0")) or lang != "en"), 20)
        p.js("window.__updates = []; window.velkor.on('update-progress', function (u) { window.__updates.push(u); })")
        read = len(calls(p, "GetUpdateStatus"))
        servers.publish_update()
        check(bound(p, "CheckForUpdates") is None, lang + ": the update check starts")
        p.wait("restart offer", lambda: p.has(p.testid("update-notice") + " button"), 60)
        states = [u["state"] for u in p.js("return window.__updates")]
        check(ordered(states, ["checking", "available", "verifying", "installing", "ready"]),
              lang + ": the updater's states: %s" % states)
        got = [u for u in p.js("return window.__updates") if u["state"] == "available" and u["received"]]
        check(got and got[-1]["received"] == got[-1]["size"] > 0, lang + ": the download's bytes: %s" % got)
        check(len(calls(p, "GetUpdateStatus")) > read, lang + ": the frame read the status again")
        check("1.3.0" in p.text(p.testid("update-notice")).translate(pairs),
              lang + ": the release's version: %r" % p.text(p.testid("update-notice")))
        check(any(l.startswith("/beta/manifest.json") for l in open(servers.update_log).read().split()),
              lang + ": the update server was asked for the beta manifest")
        p.js("window.scrollTo(0, 0)")
        time.sleep(0.5)
        p.shot("service-live-frame")

        # 10. A local proxy that cannot come up (its address taken): the start
        # page's error and the reset.
        p.close()
        host.stop()
        import socket
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            taken.bind(("127.0.0.100", 9639))
            taken.listen(1)
            host = Host(args, servers, work)
            p = pages.Page(host, args.shots, lang, os.path.join(work, "profile2-" + lang), ["--lang=" + lang],
                           {"intl.accept_languages": lang})
            p.open()
            p.wait("driver dialog or error", lambda: p.has(p.testid("install-driver")) or p.has(p.testid("error")), 30)
            if p.has(p.testid("install-driver")):
                p.click("install-driver")
            p.wait("local proxy error", lambda: p.has(p.testid("error")), 30)
            p.shot("service-proxy-down")
            names = calls(p)
            check("ReloadService" in names and "StopService" in names, lang + ": reset after the local proxy failed: %s" % names)
            # The reload itself answers the failed listen: no wait for the proxy.
            check("IsLocalProxyRunning" not in names, lang + ": the reload's error ends the start: %s" % names)
            check(p.route() == "#/start-service" and "SetAccessToken" not in names, lang + ": stays on the start page: %s" % names)
            if lang == "en":
                check("local connection helper" in p.text(p.testid("error")), "en: local helper message: %r" % p.text(p.testid("error")))
        finally:
            taken.close()
    finally:
        p.close()
        host.stop()


def proxy_wait(lang, args, servers, work):
    """A local proxy that is not up 8 s after a reload that succeeded (webhost
    stops it again once the reload has started it): the wait runs out, the
    service is reset to its pre-start state and the start page shows the
    error with a retry, which goes through it once more."""
    host = Host(args, servers, work, ["--stop-proxy-after-reload", "on"])
    p = None
    try:
        p = pages.Page(host, args.shots, lang, os.path.join(work, "profile3-" + lang), ["--lang=" + lang],
                       {"intl.accept_languages": lang})
        # Each bound call with the page's clock, from its first script on.
        p.d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": PROXY_WAIT_TIMES})
        p.open()
        p.wait("driver dialog or the wait", lambda: p.has(p.testid("install-driver")) or "IsLocalProxyRunning" in calls(p), 60)
        if p.has(p.testid("install-driver")):
            p.click("install-driver")
        helper = {"en": "The local connection helper is not ready.", "fa": "رابط اتصال محلی آماده نیست."}[lang]
        reset = ["CancelConnect", "StopProxy", "Disconnect", "StopService", "StopLocalProxy", "StartBootstrapLocalProxy"]
        for attempt in ("first", "retry"):
            p.wait("%s: the proxy error" % attempt, lambda: helper in p.text(p.testid("error")) and p.has(p.testid("retry")), 90)
            times = p.js("return window.__callTimes") or []
            # This attempt's calls: from its last ReloadService on.
            start = max([i for i, (m, _) in enumerate(times) if m == "ReloadService"] or [0])
            mine = times[start:]
            asks = [t for m, t in mine if m == "IsLocalProxyRunning"]
            after = [m for m, _ in mine if m != "IsLocalProxyRunning"]
            first_reset = next((t for m, t in mine if m == "CancelConnect"), None)
            check(len(asks) >= 20, lang + ": %s: IsLocalProxyRunning polled (%d asks)" % (attempt, len(asks)))
            took = (first_reset - asks[0]) / 1000 if asks and first_reset else -1
            check(7.9 <= took <= 10, lang + ": %s: the proxy wait took %.1f s" % (attempt, took))
            span = (asks[-1] - asks[0]) / 1000 if asks else -1
            check(7.4 <= span <= 8.6, lang + ": %s: asked for %.1f s" % (attempt, span))
            print("%s: %s proxy wait: %d asks over %.2f s, reset %.2f s after the first" % (lang, attempt, len(asks), span, took),
                  flush=True)
            check(ordered(after, ["ReloadService"] + reset) and "SetAccessToken" not in after and "StartProxy" not in after,
                  lang + ": %s: the reset after the wait: %s" % (attempt, after))
            check(p.route() == "#/start-service", lang + ": %s: stays on the start page: %s" % (attempt, p.route()))
            # The reset's own bootstrap proxy is up again, without an engine.
            p.wait("%s: the bootstrap proxy back" % attempt, lambda: bound(p, "IsLocalProxyRunning") is True, 20)
            check(bound(p, "IsRunning") is False, lang + ": %s: no engine after the reset" % attempt)
            if attempt == "first":
                p.js("window.scrollTo(0, 0)")
                p.shot("service-proxy-timeout")
                p.click("retry")
                p.wait("retry: a new reload", lambda: p.js(
                    "return window.__callTimes.filter(c => c[0] === 'ReloadService').length") >= 2, 30)
        # Both reloads were the program's own: each started the engine and
        # the proxy, which webhost then stopped.
        host.out.flush()
        stopped = open(host.out.name, errors="replace").read().count("webhost: local proxy stopped after the reload\n")
        check(stopped == 2, lang + ": two reloads that succeeded, their proxy stopped after each: %d" % stopped)
    finally:
        if p:
            p.close()
        host.stop()


def relay_chart(lang, args, servers, work):
    """The title page's chart from a real relay session: the server hands out
    the relay, its service port and the tunnel's credentials; the program
    verifies the uplink, measures the relay, captures through its TUN
    adapter, and the game's datagrams, matched by the profile's rule, ride
    the tunnel to the relay and on to the game server. The chart the program
    sends is drawn."""
    relay = RelaySide(args, work)
    flow = host = p = None
    try:
        check(http("POST", servers.control + "/catalog", RELAY_CATALOG) == "{}", "the relay catalogue was taken")
        check(http("POST", servers.control + "/answer", RELAY_VERSIONS) == "{}", "the relay's service port was taken")
        check(http("POST", servers.control + "/credentials", {"user_id": RELAY_USER, "session_id": RELAY_SESSION,
                                                             "routes": 4}) == "{}", "the credentials were taken")
        # The account has the admin ability: the admin pages are walked too.
        servers.script("/data", 200, ADMIN_RECORD)
        # The uplink is a veth, which the system reports as virtual: the
        # program takes it for the machine's adapter, as it would a real one,
        # and reaches the servers and their names through it, as on the
        # internet.
        host = Host(args, servers, work, RELAY_LISTEN + ["--hardware-adapters", UPLINK, "--resolver", RELAY_IP + ":53",
                                                         "--endpoint", "%s:%d" % (PUBLIC_FRONT, FRONT_PORT)])
        p = pages.Page(host, args.shots, lang, os.path.join(work, "profile4-" + lang), ["--lang=" + lang],
                       {"intl.accept_languages": lang})
        p.open()
        p.wait("driver dialog or sign-in", lambda: p.has(p.testid("install-driver")) or p.route() == "#/auth", 60)
        if p.has(p.testid("install-driver")):
            p.click("install-driver")
        sign_in_password(p, "player@example.test", "hunter22")
        p.click("sign-in")
        if not p.wait("overview with the relay", lambda: p.has('[data-page="overview"]'), 240):
            return  # nothing after it can pass: the logs below say why, before the test's time runs out
        p.wait("capture", lambda: "StartProxy" in calls(p), 60)
        # Capture through the program's TUN adapter (the packet filter has
        # no adapters here).
        tun = bound(p, "SetVirtualAdapter", True)
        check(tun is None, lang + ": the TUN adapter: %r" % tun)
        check(bound(p, "IsProxyRunning") is True, lang + ": capture runs")
        p.js("window.__charts = []; window.velkor.on('profile-chart', function (c) { window.__charts.push(c); })")
        record_views(p)
        go(p, "/title/t1", "title")
        p.wait("chart watch", lambda: ["p1", "1m", "", ""] in calls(p, "WatchProfileChart"))
        flow = GameFlow()
        # Carried: the game server sees the relay side's address, not the
        # uplink's, and the relay's log has the game's destination.
        p.wait("the game's datagrams through the relay", lambda: len(flow.recent(10)) == 10
               and all(a != UPLINK_IP for a in flow.recent(10)), 120)
        check("%s:%d" % (GAME_IP, GAME_PORT) in open(relay.logs["relay"], errors="replace").read(),
              lang + ": the relay carried the game's flow")
        # The program's chart of the relay session: a line per leg on the
        # uplink through the relay, with measured points, and the link's legs.
        last = lambda: (p.js("return window.__charts.filter(c => c.profile_id === 'p1' && c.range === '1m').slice(-1)")
                        or [{}])[0]
        ours = lambda: [se for se in (last().get("latency") or {}).get("series") or []
                        if se.get("iface") == UPLINK and se.get("path_key") == RELAY_IP]
        p.wait("the relay session's measured chart", lambda: any(sum(v > 0 for v in se["points"]) >= 8 for se in ours()), 90)
        chart = last()
        legs = (chart.get("link") or {}).get("legs") or []
        check(legs and all(l.get("iface") == UPLINK and l.get("path_key") == RELAY_IP for l in legs),
              lang + ": the link's legs run on the uplink to the relay: %s" % legs)
        check(chart.get("session_start", 0) > 0, lang + ": the session's start: %s" % chart.get("session_start"))
        label = "Route 1 (%s)" % UPLINK
        check(any(se.get("label") == label for se in ours()), lang + ": %s: %s" % (label, [se.get("label") for se in ours()]))
        drawn = lambda: int(p.js("return document.querySelector('[data-testid=profile-latency]').dataset.series") or 0)
        p.wait("the chart drawn with the program's lines", lambda: drawn() == len(last()["latency"]["series"]) >= 1, 20)
        print("%s: relay chart: %s" % (lang, [(se["label"], se["network"], [v for v in se["points"] if v >= 0][-5:])
                                             for se in chart["latency"]["series"]]), flush=True)
        # Below the frame's notices (a release staged by the flows' updater
        # is offered again by this program run).
        p.js("document.querySelector('[data-testid=profile-latency]').scrollIntoView({block: 'center'})")
        time.sleep(1)
        p.shot("service-relay-chart")
        relay_views(p, lang, flow)
    finally:
        if flow:
            flow.stop()
        if p:
            p.close()
        if host:
            host.stop()
        relay.stop()
        if pages.failures:
            for name in ("bridge", "relay", "responder", "game", "forward", "dns"):
                print("---", name, "(last lines)")
                print(pages.log_tail(relay.logs[name], 20))
    if not pages.failures:
        offline_start(lang, args, servers, work)


VIEW_EVENTS = ("overview", "latency", "iface-entry-rtt", "network-monitor")
PERSIAN_DIGITS = str.maketrans("۰۱۲۳۴۵۶۷۸۹", "0123456789")


def shown_ms(text):
    """The first latency figure of a text, in Latin digits (None without one)."""
    m = re.search("([0-9]+) ms", (text or "").translate(PERSIAN_DIGITS))
    return int(m.group(1)) if m else None


def recent_pings(p):
    """The best interface's ping in the program's last few overview events."""
    last = p.js("return window.__views.overview.slice(-8)") or []
    return [(e.get("quality") or {}).get("latency") for e in last if (e.get("quality") or {}).get("best") == UPLINK]


def drawn_series(p, testid):
    return int(p.js("var e = document.querySelector('[data-testid=%s]'); return e ? +e.dataset.series : -1" % testid) or 0)


def overview_lines(p, lang, latency_id, traffic_id):
    """The program's overview events for the minute carry the uplink's
    measured internet ping, and the charts draw as many lines as it sends;
    under TUN capture the traffic report comes from the interfaces' own
    counters, so the uplink has its traffic lines too."""
    last = lambda: ([e for e in p.js("return window.__views.overview") or [] if e.get("range") == "1m"] or [{}])[-1]
    series = lambda part: (last().get(part) or {}).get("series") or []
    mine = lambda: [se for se in series("latency") if se.get("name") == UPLINK]
    p.wait("the program's internet ping through the uplink", lambda: any(v > 0 for se in mine() for v in se.get("points") or []), 90)
    print("%s: overview sent: latency %s, traffic %s, quality %s" % (
        lang, [(se.get("name"), se.get("points")) for se in series("latency")],
        [se.get("name") for se in series("traffic")], last().get("quality")), flush=True)
    p.wait("the latency chart drawn with the program's lines",
           lambda: drawn_series(p, latency_id) == len(series("latency")) >= 1, 20)
    # A line each way per interface: the uplink's, from the TUN capture's
    # traffic report.
    p.wait("the uplink's traffic in the program's overview", lambda: UPLINK in [se.get("name") for se in series("traffic")], 30)
    p.wait("the traffic chart drawn with the program's lines",
           lambda: drawn_series(p, traffic_id) == 2 * len(series("traffic")), 20)
    # The lines run to the end of the time axis: the program's newest
    # buckets, where the axis ends.
    for chart in (latency_id, traffic_id):
        p.wait(chart + "'s line to the end of its time axis", lambda: pages.line_at_end(p, chart), 20)


def record_views(p):
    """Keeps the program's events that feed the overview's and the overlay's
    charts and the words about the ping."""
    p.js("window.__views = {}; %s.forEach(function (n) { window.__views[n] = [];"
         " window.velkor.on(n, function (d) { window.__views[n].push(d); }); })" % json.dumps(list(VIEW_EVENTS)))


def relay_views(p, lang, flow):
    """During the carried game: the ping and the relay's city in words on the
    overview and the title page, the entry latency chart and the network map
    from the program's entry times, the network overview and the latency
    overlay from the program's internet ping, feedback for the title page's
    buttons, dated chart axes, every other page walked, and the title page's
    lines kept after the game stops. The overview (its top and its network
    overview), the overlay, the title page, Multi internet and the admin
    Relays page are kept as screenshots."""
    city = RELAY_NODE["city"][lang]
    said = lambda text: city in text and re.search("[0-9\u06f0-\u06f9]+ ms", text) is not None
    entry = lambda: p.js("return window.__views['iface-entry-rtt'].slice(-1)[0] || {}") or {}
    p.wait("the program's entry times", lambda: any(v > 0 for v in entry().values()), 60)
    go(p, "/", "overview")
    playing = lambda: p.text(p.testid("now-playing"))
    p.wait("the game in words on the overview", lambda: said(playing()), 30)
    check(CATALOG["titles"][0]["name"][lang] in playing(), lang + ": the overview names the game: %r" % playing())
    bars = lambda: int(p.js("var e = document.querySelector('[data-testid=latency-chart]'); return e ? +e.dataset.bars : 0") or 0)
    p.wait("the entry latency chart filled", lambda: bars() >= 1, 30)
    check(city in p.text(p.testid("entry-rtts")), lang + ": entry times name the relay's city: %r" % p.text(p.testid("entry-rtts")))
    # The network overview: the program verified the uplink, pings the
    # internet through it, and sends its line; the page draws the program's
    # lines and its figure.
    overview_lines(p, lang, "overview-latency", "overview-traffic")
    quality = lambda: p.text(p.testid("quality"))
    p.wait("the best interface and its ping as the program sends them", lambda: UPLINK in quality()
           and shown_ms(quality()) in recent_pings(p), 20)
    check(not p.has(p.testid("overview-empty")), lang + ": the network overview has samples")
    p.js("document.querySelector('[data-testid=network-overview]').scrollIntoView({block: 'start'})")
    time.sleep(1)
    p.shot("service-relay-network-overview")
    p.js("document.querySelector('[data-testid=now-playing]').scrollIntoView({block: 'start'})")
    time.sleep(1)
    p.shot("service-relay-overview")

    # The latency overlay while the game is carried: the game's ping as the
    # program lists it (the title page's words) and the profile's lines.
    go(p, "/latency-overlay", "latency-overlay")
    overlay = lambda: p.text(p.testid("overlay-latency"))
    game_pings = lambda: [round(c.get("avg_latency") or 0) for c in (bound(p, "GetConnections") or [])
                          if c.get("title_id") == "t1"]
    p.wait("the overlay's ping as the program lists the game's", lambda: shown_ms(overlay()) in game_pings(), 20)
    p.wait("the overlay's chart drawn", lambda: drawn_series(p, "overlay-chart") >= 1, 20)
    check(["p1", "1m", "", ""] in calls(p, "WatchProfileChart"), lang + ": the overlay follows the game's profile chart")
    check("\u2066" in overlay() if lang == "fa" else "\u2066" not in overlay(),
          lang + ": the overlay's figure, isolated in Persian only: %r" % overlay())
    time.sleep(1)  # the line is drawn in
    p.shot("service-relay-overlay")

    # The network map agrees with the entry times: a figure, not a dash.
    go(p, "/network-map", "network-map")
    grid = lambda: p.text(p.testid("latency-grid"))
    p.wait("the map's figure for the relay", lambda: said(grid()), 20)

    go(p, "/title/t1", "title")
    mine = lambda: p.text(p.testid("now-playing"))
    p.wait("the profile's ping and relay in words", lambda: said(mine()), 30)
    p.wait("a dated time axis", lambda: p.js("return document.querySelector('[data-testid=profile-latency]').dataset.dated") == "1", 20)
    # Work buttons: busy while the program works, then a result.
    for button, done in (("find-better", {"en": "Routes probed", "fa": "مسیرها آزموده شدند"}),
                         ("fix-lag", {"en": "Routes re-planned", "fa": "مسیرها با اندازه"})):
        before = len(calls(p, {"find-better": "ProbeProfileRoutes", "fix-lag": "FixProfileLag"}[button]))
        p.click(button)
        p.wait("%s answered" % button, lambda: done[lang] in p.text(p.testid("message")), 120)
        check(len(calls(p, {"find-better": "ProbeProfileRoutes", "fix-lag": "FixProfileLag"}[button])) == before + 1,
              lang + ": %s called the program once" % button)
        p.wait("%s free again" % button, lambda: p.js("return !document.querySelector('[data-testid=%s]').disabled" % button), 20)
    p.js("document.querySelector('[data-testid=now-playing]').scrollIntoView({block: 'start'})")
    time.sleep(1)
    p.shot("service-relay-title")
    # The game rides one path ("single"), as its profile asks.
    mode = lambda: [(bound(p, "GetConnectionDetails", c["id"]) or {}).get("mode") for c in bound(p, "GetConnections") or []
                    if c.get("title_id") == "t1"]
    p.wait("the game's connection carried on one path", lambda: mode() and set(mode()) == {"single"}, 20)

    # The second title's multipath profile: the title page draws its route
    # diagram, the relay's routes as the program ranks them. Nothing of it
    # is carried, so the program picks the relay on the spot ("idle"), from
    # the routes the game's session found to it.
    go(p, "/title/t2", "title")
    p.wait("the route diagram with the relay's route", lambda: p.has(p.testid("diagram-route"))
           and city in p.text(p.testid("diagram")), 60)
    # The page may have drawn the watch's answer before the first event.
    diagram = lambda: ((p.js("return window.__charts.filter(c => c.profile_id === 'p2').slice(-1)") or [{}])[0]
                       .get("diagram") or {})
    sent = p.wait("the program's diagram of the profile in its chart", lambda: diagram().get("show") and diagram(), 30) or {}
    routes = (sent.get("best") or {}).get("routes") or []
    check(sent.get("show") and sent.get("idle") and sent.get("primary_relay_id") == RELAY_NODE["id"]
          and not sent.get("top_connection_id") and not sent.get("session"),
          lang + ": the program's diagram of the uncarried profile, the relay picked on the spot: %s"
          % {k: sent.get(k) for k in ("show", "idle", "primary_relay_id", "top_connection_id", "session")})
    check(routes and all(r.get("path_key") == RELAY_IP and r.get("iface") == UPLINK for r in routes)
          and int(p.js("return document.querySelectorAll('[data-testid=diagram-route]').length")) == len(routes),
          lang + ": the page draws the program's routes, through the uplink to the relay: %s"
          % [(r.get("iface"), r.get("path_key")) for r in routes])
    print("%s: diagram: %r" % (lang, p.text(p.testid("diagram"))), flush=True)
    p.js("document.querySelector('[data-testid=diagram]').scrollIntoView({block: 'center'})")
    time.sleep(1)
    p.shot("service-relay-diagram")

    # Multi internet lists the adapters the program verified, as it answers,
    # and the one in use.
    go(p, "/multi-internet", "multi-internet")
    default, available = bound(p, "GetInterfaces")
    names = [i["Name"] for i in available or []] + [(default or {}).get("Name") or UPLINK]
    print("%s: interfaces: default %s, verified %s" % (lang, (default or {}).get("Name"), names), flush=True)
    rows = lambda: p.js("return [...document.querySelectorAll('[data-page=multi-internet] [data-testid^=adapter-]')]"
                        ".map(e => e.dataset.testid.slice(8))") or []
    p.wait("the verified adapters listed", lambda: sorted(set(rows())) == sorted(set(names)), 20)
    # The capture mode shown is the one the program runs: its TUN adapter.
    p.wait("the running capture mode shown", lambda: p.js(
        "return document.querySelector('[data-testid=capture-mode] [aria-pressed=true]')?.value") == "virtual", 20)
    time.sleep(1)
    p.shot("service-relay-multi-internet")

    walk_while_carried(p, lang)

    # The game stops: the title page keeps its lines while the minute covers
    # them.
    go(p, "/title/t1", "title")
    drawn = lambda: int(p.js("return +document.querySelector('[data-testid=profile-latency]').dataset.series") or 0)
    p.wait("the chart drawn again", lambda: drawn() >= 1, 20)
    flow.stop()
    stopped = time.time()
    while time.time() - stopped < 35:
        check(drawn() >= 1, lang + ": the chart kept its lines %.0f s after the game stopped" % (time.time() - stopped))
        time.sleep(1)


def walk_while_carried(p, lang):
    """Every other user page and every admin page while the game is carried:
    each mounts (the console stays clean, checked when the page closes), the
    game's connection shows the program's ping, Support lists the program's
    tickets, and the admin pages list the program's routes."""
    for route, page in (("/titles", "titles"), ("/monitoring", "monitoring"), ("/monitoring/" + UPLINK, "interface-monitor"),
                        ("/bandwidth-control", "bandwidth"), ("/settings", "settings"), ("/profile", "profile"),
                        ("/console", "console"), ("/connections", "connections")):
        go(p, route, page)
        if page == "bandwidth":
            # The game is this script's own interpreter, captured by the
            # program's TUN adapter: its download is on the page, tunnelled.
            me = os.path.basename(os.path.realpath(sys.executable)).lower()
            rows = lambda: [t.lower() for t in p.js("return [...document.querySelectorAll('[data-testid=app-row]')]"
                                                    ".map(e => e.innerText)") or []]
            p.wait("the game's program on the Bandwidth page", lambda: any(me in r for r in rows()), 30)
            check(not p.has(p.testid("apps-empty")), lang + ": the applications panel is not empty")
            p.settle()
            p.shot("service-relay-bandwidth")
    pings = lambda: [round(c.get("avg_latency") or 0) for c in (bound(p, "GetConnections") or []) if c.get("title_id") == "t1"]
    row = lambda: p.text(p.testid("group-t1"))
    p.wait("the game's connection with the program's ping", lambda: shown_ms(row()) in pings(), 30)
    # Support: the program's own list of tickets (none for this account).
    p.click("tickets")
    p.wait("the program's tickets", lambda: p.has(p.testid("tickets-popup")) and "ListMyTickets" in calls(p), 20)
    mine = bound(p, "ListMyTickets") or {}
    shown = p.js("return document.querySelectorAll('[data-testid=tickets-popup] .MuiListItemButton-root').length")
    check(shown == len(mine.get("tickets") or []), lang + ": Support lists the program's %d tickets: %s" % (len(mine.get("tickets") or []), shown))
    from selenium.webdriver.common.keys import Keys
    p.d.switch_to.active_element.send_keys(Keys.ESCAPE)
    p.wait("Support closed", lambda: not p.has(p.testid("tickets-popup")), 10)

    # The admin window: the account has the admin ability.
    p.wait("admin tools on", lambda: bound(p, "AdminToolsEnabled") is True, 60)
    main_tab = p.d.current_window_handle
    p.d.switch_to.new_window("tab")
    p.d.get(p.host.page("admin-tools") + "#/admin/connections")
    for route in ("/admin/connections", "/admin/dead", "/admin/dns", "/admin/drafter", "/admin/insights", "/admin/live",
                  "/admin/logs", "/admin/path-pings", "/admin/relays", "/admin/routes", "/admin/traffic"):
        go(p, route, "admin-" + route.split("/")[-1])
    # The relay's panel lists the routes the program holds for it.
    go(p, "/admin/relays", "admin-relays")
    held = lambda: list((bound(p, "GetRoutes") or {}).keys())
    panel = lambda: p.text(p.testid("relay-" + RELAY_NODE["id"]))
    p.wait("the relay's routes as the program holds them", lambda: held() and all(k in panel() for k in held()), 30)
    time.sleep(0.5)
    p.shot("service-relay-admin-relays")
    check_console(p, "in the admin window")
    p.d.close()
    p.d.switch_to.window(main_tab)


# The page's stored session belongs to its origin: the relay case and the
# restart after it listen on the same address.
RELAY_LISTEN = ["--listen", "127.0.0.1:18493"]


def offline_start(lang, args, servers, work):
    """A restart with the servers unreachable and the session of the relay
    case saved: the driver is there without its dialog, and the sealed
    snapshot starts the application at once, without a wait for the servers."""
    for proc in servers.procs:
        if proc.args[0] == "nginx":
            proc.terminate()
            proc.wait(10)
    host = Host(args, servers, work, RELAY_LISTEN)
    p = None
    try:
        p = pages.Page(host, args.shots, lang, os.path.join(work, "profile4-" + lang), ["--lang=" + lang],
                       {"intl.accept_languages": lang})
        began = time.time()
        p.open()
        p.wait("the overview from the sealed snapshot", lambda: p.has('[data-page="overview"]'), 30)
        p.wait("capture from the sealed snapshot", lambda: "StartProxy" in calls(p), 60)
        took = time.time() - began
        names = calls(p)
        check("InstallDriver" not in names and not p.has(p.testid("install-driver")),
              lang + ": the driver installed before is there after the restart: %s" % names)
        check("LoadOfflineData" in names and names.index("LoadOfflineData") < names.index("StartProxy"),
              lang + ": the fast start took the sealed snapshot: %s" % names)
        check(p.has('[data-page="overview"]'), lang + ": stays on the overview: %s" % p.route())
        print("%s: offline start: overview and capture %.1f s after the page opened" % (lang, took), flush=True)
        p.shot("service-offline-start")
    finally:
        if p:
            p.close()
        host.stop()


def program_args(a):
    """The flags naming the program's parts and the test servers, as CMake
    and the demo pass them."""
    for flag in ("--webhost", "--coordserver", "--proto-dir", "--account-api", "--update-server", "--relay",
                 "--echoresponder", "--shots"):
        a.add_argument(flag, required=True)
    a.add_argument("--version", default="v0.1.0-beta.1")


def missing(tools):
    """Why a suite against the real program cannot run here (root, these
    tools, selenium), or None."""
    if os.geteuid() != 0 or not all(shutil.which(t) for t in tools):
        return "needs root, " + ", ".join(tools)
    try:
        import selenium  # noqa: F401
    except ImportError as e:
        return str(e)
    return None


def main():
    a = argparse.ArgumentParser()
    program_args(a)
    a.add_argument("--langs", default="en,fa")
    a.add_argument("--only", default="", choices=["", "flows", "proxy-wait", "relay"])
    args = a.parse_args()
    why = missing(["ip", "nginx", "chromedriver"])
    if why:
        print("skipped:", why)
        return 77
    if not os.environ.get("VELKOR_WEB_NS"):
        return in_namespace()
    for lang in args.langs.split(","):
        work = tempfile.mkdtemp(prefix="vkws-")
        servers = None
        try:
            servers = Servers(args, work)
            for name, case in (("flows", run), ("proxy-wait", proxy_wait), ("relay", relay_chart)):
                if not pages.failures and args.only in ("", name):
                    case(lang, args, servers, work)
        except BaseException as e:
            # Show the program's logs for an error the checks did not catch too.
            pages.failures.append("%s: %r" % (lang, e))
            raise
        finally:
            if servers:
                servers.stop()
            if pages.failures:
                for name in ("webhost.log", "coord.err", "front/error.log"):
                    path = os.path.join(work, name)
                    if os.path.exists(path):
                        print("---", name, "(last lines)")
                        print(pages.log_tail(path))
            shutil.rmtree(work, ignore_errors=True)
    print("screenshots in", args.shots)
    if pages.failures:
        print("%d failures" % len(pages.failures))
        return 1
    print("all checks against the program passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

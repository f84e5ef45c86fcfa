#!/usr/bin/python3
"""Life-cycle harness: a player's session through the program as assembled,
in network namespaces of its own (service.in_namespace's three: the
program's, a bridge that delays each frame 5 ms, and the relay side).

What runs: the test coordination server and account API behind their TLS
front (service.Servers), two velkor-relay processes in the catalogue
("ams-1" on 10.79.0.1, "fra-1" on 10.79.0.3, each with its echo responder
and its own outgoing address), the game server (it answers each datagram
with the address it came from, so the game tells relayed from direct), and
the program: velkor-desktop in a window under Xvfb with a session bus
(window=True), or tools/webhost with its front end in headless Chromium.

Scenarios are functions registered with @scenario; every life_*.py beside
this file is imported, so a new file of scenarios needs no change here.
Each runs as its own CTest entry "web_life.NAME" (label netns), listed in
tools/webhost/CMakeLists.txt, in namespaces of its own:

    import life
    @life.scenario("relay-loss", window=False)
    def relay_loss(l):
        l.start(); l.sign_in(); game = l.game()
        l.check(l.wait_game("relayed:", 120) is not None, "the game is relayed")
        ...

The steps (methods of the Life given to the scenario):
  start()                  servers, relays and the program, not signed in
  sign_in()                the driver dialog, a password sign-in, the
                           overview with capture on; the overlay opened
  sign_out()               from the profile page to the sign-in page
  game()                   the game: a datagram every 50 ms on one socket
                           (game.new_socket() for a new flow;
                           game.carried_from(t): when the datagrams sent
                           after t were relayed for 2 s on end;
                           game.unanswered(t0, t1): the send times of those
                           without an answer)
  game_state(seconds=1)    what the game got over the last seconds:
                           "relayed:ams-1", "relayed:fra-1", "direct",
                           "refused" (no answer within 1 s) or "mixed ..."
  wait_game(prefix, limit, after=None)
                           seconds until game_state starts with prefix (for
                           datagrams sent after the time `after`), or None
  pages()                  what the overview, the title page and the overlay
                           say: {"overview": {testid: text}, "title": ...,
                           "overlay": ..., "route": ...}
  watch(cond, limit, label, after=None)
                           samples game and pages every second until
                           cond(pages) holds; prints each change; the
                           seconds it took, or None
  program_counts()          the program's threads, descriptors and resident
                           KiB ({"threads", "fds", "rss_kib"}), None when
                           it does not run
  relay_stop(name), relay_start(name)
                           SIGTERM to a relay, and a new one in its place
  servers_down(), servers_up()
                           the servers' TLS front stopped and started again
                           (coordination server and account API unreachable)
  restart(way)             "window" (EXIT -> RESTART), "tray" (Quit, then a
                           new launch), "crash" (SIGSEGV; the crash watcher
                           reopens after its countdown); window mode only;
                           {"trigger", "ended", "shown"}: the times of the
                           press, of the old program's end and of the new
                           window (None when it did not show); the overlay
                           is opened again
  shot(name)               a screenshot into the scenario's artifact folder
  figure(text)             a line for the artifact folder's figures.txt
                           (watch()'s changes go to its timeline.txt)
  check(cond, text)        a failure that lets the scenario go on
The page driver is l.p (pages.Page's steps: js, wait, click, has, text,
route; and call(method, *args): a bound method's answer, "error: ..." for
an error); l.servers is service.Servers (push, script, control),
l.relays.relays the relays by name.
Waits are bounded and wait for a condition; nothing here bounds a latency.

Exit status 77 (skipped) without root, nginx, chromium-driver, selenium or,
for window scenarios, velkor-desktop, Xvfb and dbus-daemon."""
import argparse, glob, importlib, json, os, shutil, signal, socket, subprocess, sys, tempfile, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pages  # noqa: E402
import service as S  # noqa: E402
from pages import check  # noqa: E402

ENTRY, PASSWORD = "player@example.test", "hunter22"
TITLE, PROFILE = "t1", "p1"

# The relays: the catalogue's nodes, each with its own address on the relay
# side, from which it also sends on (so the game server tells them apart).
RELAYS = [
    dict(S.RELAY_NODE),
    {"id": "r-de", "name": "fra-1", "ipv4": "10.79.0.3", "flags": S.RELAY_NODE["flags"], "country": "DE",
     "latitude": 50.11, "longitude": 8.68, "city": {"en": "Frankfurt", "fa": "فرانکفورت"}},
]
CATALOG = dict(S.RELAY_CATALOG, nodes=RELAYS)

SCENARIOS = {}


def scenario(name, window=False):
    """Registers fn(life) as the scenario NAME; window: velkor-desktop in a
    window, else webhost and headless Chromium."""
    def register(fn):
        SCENARIOS[name] = (fn, window)
        return fn
    return register


class Game:
    """The game: a datagram every 50 ms to the game server from one connected
    socket; each answer names the address the server saw. Kept per datagram:
    the time it was sent and the address that answered (None: no answer)."""

    PERIOD = 0.05
    # A datagram not answered by then counts as refused: generous, as a
    # loaded host delays the answers (not a bound on the game's ping).
    ANSWER_WAIT = 1.0

    def __init__(self):
        self.lock = threading.Lock()
        self.began = time.time()
        self.sent = {}  # seq -> [time sent, answering address or None]
        self.stopped = False
        self.sock = None
        self.new_socket()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def new_socket(self):
        """A new flow, as a game that opens a new socket."""
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.connect((S.GAME_IP, S.GAME_PORT))
        s.setblocking(False)
        with self.lock:
            old, self.sock = self.sock, s
        if old:
            old.close()

    def loop(self):
        import select
        seq, due = 0, time.monotonic()
        while not self.stopped:
            now = time.monotonic()
            if now >= due:
                with self.lock:
                    sock = self.sock
                    self.sent[seq] = [time.time(), None]
                try:
                    sock.send(b"tick %d" % seq)
                except OSError:
                    pass  # refused by an ICMP answer: no echo either
                seq += 1
                due += self.PERIOD
                if due < now:
                    due = now + self.PERIOD
            with self.lock:
                sock = self.sock
            try:
                ready, _, _ = select.select([sock], [], [], max(0.0, min(0.01, due - time.monotonic())))
                if ready:
                    data = sock.recv(2048)
                    seen, _, rest = data.partition(b" ")
                    n = int(rest.split(b" ")[1])
                    with self.lock:
                        if n in self.sent and self.sent[n][1] is None:
                            self.sent[n][1] = seen.decode()
            except (OSError, ValueError, IndexError):
                pass

    def state(self, seconds=1.0, after=None):
        """What the game got for the datagrams sent in the last seconds (each
        given ANSWER_WAIT for its answer): relayed and by which relay, direct,
        refused (no answer)."""
        end = time.time() - self.ANSWER_WAIT
        start = max(end - seconds, after or 0)
        with self.lock:
            got = [a for t, a in self.sent.values() if start <= t <= end]
        if not got or start >= end:
            return "unknown"
        names = {r["ipv4"]: r["name"] for r in RELAYS}
        kinds = set()
        for a in got:
            kinds.add("refused" if a is None else "direct" if a == S.UPLINK_IP else
                      "relayed:" + names.get(a, a))
        if len(kinds) == 1:
            return kinds.pop()
        return "mixed " + ",".join(sorted(kinds))

    def unanswered(self, after, before=None):
        """The send times of the datagrams sent between after and before (at
        most ANSWER_WAIT ago) that got no answer."""
        before = min(before or time.time(), time.time() - self.ANSWER_WAIT)
        with self.lock:
            return sorted(t for t, a in self.sent.values() if after <= t <= before and a is None)

    def carried_from(self, after, span=2.0):
        """The send time of the first datagram after `after` from which every
        datagram for span seconds was relayed; None when none yet."""
        relays = {r["ipv4"] for r in RELAYS}
        with self.lock:
            sent = sorted((t, a) for t, a in self.sent.values() if t >= after)
        start = None
        for t, a in sent:
            if a not in relays:
                start = None
            elif start is None:
                start = t
            elif t - start >= span - 2 * self.PERIOD:
                return start
        return None

    def stop(self):
        self.stopped = True
        self.thread.join(10)
        if self.sock:
            self.sock.close()


class Relays:
    """The relay side: the two relays and their echo responders, the game
    server, the servers' front as the internet has it and the name server
    there, the delaying bridge, and the uplink toward it."""

    def __init__(self, args, work):
        self.ns, self.args, self.work = os.environ["VELKOR_WEB_RELAY_NS"], args, work
        self.procs, self.relays = [], {}
        scripts = {}
        for name, text in (("game", S.GAME_ECHO), ("bridge", S.BRIDGE), ("forward", S.FRONT_FORWARD), ("dns", S.DNS_SERVER)):
            scripts[name] = os.path.join(work, name + ".py")
            with open(scripts[name], "w") as f:
                f.write(text)
        self.start([sys.executable, scripts["bridge"], "brc", "bre", "5"], "bridge", os.environ["VELKOR_WEB_BRIDGE_NS"])
        for r in RELAYS[1:]:
            subprocess.run(["ip", "-n", self.ns, "addr", "add", r["ipv4"] + "/24", "dev", "vkr1"], check=True)
        # The game server lives on the relays' own host: their
        # configuration lets users reach it.
        for r in RELAYS:
            conf = os.path.join(work, "relay-%s.json" % r["name"])
            with open(conf, "w") as f:
                json.dump({"log": {"level": "info"},
                           "inbounds": [{"type": "vrn", "tag": "vrn-in", "listen": r["ipv4"], "listen_port": S.RELAY_PORT,
                                         "allow_loopback_destination": True,
                                         "users": [{"user_id": S.RELAY_USER, "session_id": S.RELAY_SESSION, "routes": 4}]}],
                           "outbounds": [{"type": "direct", "tag": "direct-out", "inet4_bind_address": r["ipv4"]}],
                           "route": {"final": "direct-out"}}, f)
            self.relays[r["name"]] = {"conf": conf, "proc": None, "ip": r["ipv4"]}
            self.relay_start(r["name"], wait=False)
            self.start([args.echoresponder, "--listen", r["ipv4"]], "responder-" + r["name"])
        self.start([sys.executable, scripts["game"], S.GAME_IP, str(S.GAME_PORT)], "game")
        subprocess.run(["ip", "-n", self.ns, "addr", "add", S.PUBLIC_FRONT + "/32", "dev", "lo"], check=True)
        self.start([sys.executable, scripts["forward"], S.PUBLIC_FRONT, S.UPLINK_IP, str(S.FRONT_PORT), "443"], "forward")
        self.start([sys.executable, scripts["dns"], S.RELAY_IP, "53", S.PUBLIC_FRONT] + S.FALLBACK_NAMES, "dns")
        udp = lambda: self.ss("-Hlnu")
        tcp = lambda: self.ss("-Hltn")
        up = lambda: all("%s:%d " % (r["ipv4"], port) in udp() for r in RELAYS for port in (S.RELAY_PORT, 9998)) and \
            all(":%d " % port in udp() for port in (S.GAME_PORT, 53)) and \
            all("%s:%d " % (S.PUBLIC_FRONT, port) in tcp() for port in (S.FRONT_PORT, 443))
        # A sanitizer build of the relay can take seconds to start.
        check(until(up, 60), "the relay side listens: %s %s" % (udp(), tcp()))
        # Below the default route of the program's TUN adapter.
        for c in (["link", "set", S.UPLINK, "up"], ["route", "add", "default", "via", S.RELAY_IP, "dev", S.UPLINK, "metric", "100"]):
            subprocess.run(["ip"] + c, check=True)

    def ss(self, flags):
        return subprocess.run(["ip", "netns", "exec", self.ns, "ss", flags], capture_output=True, text=True).stdout

    def log(self, name):
        return os.path.join(self.work, name + ".log")

    def start(self, cmd, name, ns=None):
        out = open(self.log(name), "a")
        p = subprocess.Popen(["ip", "netns", "exec", ns or self.ns] + cmd, stdout=out, stderr=out)
        self.procs.append(p)
        return p

    def relay_start(self, name, wait=True):
        r = self.relays[name]
        r["proc"] = self.start([self.args.relay, "-c", r["conf"]], "relay-" + name)
        if wait:
            check(until(lambda: "%s:%d " % (r["ip"], S.RELAY_PORT) in self.ss("-Hlnu"), 60), "relay %s listens again" % name)

    def relay_stop(self, name):
        if self.relays[name]["proc"]:
            end_process(self.relays[name]["proc"], 20)

    def stop(self):
        subprocess.run(["ip", "route", "del", "default", "via", S.RELAY_IP, "dev", S.UPLINK, "metric", "100"])
        subprocess.run(["ip", "link", "set", S.UPLINK, "down"])
        for p in self.procs:
            end_process(p)


def end_process(p, seconds=10):
    """SIGTERM, then SIGKILL should it not end within seconds."""
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(seconds)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)


def until(cond, seconds, step=0.2):
    end = time.time() + seconds
    while True:
        try:
            v = cond()
        except Exception:
            v = None
        if v or time.time() >= end:
            return v
        time.sleep(step)


def ns_processes(ns, word):
    """The processes of the namespace whose command line has word (the
    program's restarts and crash watchers are not our children)."""
    found = []
    for pid in subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split():
        try:
            argv = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
        except OSError:
            continue
        if argv and os.path.basename(argv[0].decode(errors="replace")) == word:
            found.append((int(pid), [a.decode(errors="replace") for a in argv if a]))
    return found


class Patient:
    """The page steps' waits (a button, a field, a page) last at least a
    minute: a sanitizer build on a starved host mounts pages slowly."""

    def wait(self, what, cond, seconds=60):
        return pages.Page.wait(self, what, cond, max(seconds, 60))


class Window(Patient, pages.Page):
    """velkor-desktop in a window on an Xvfb display of this namespace, with a
    session bus that outlives each launch (a reopened program keeps it, as on
    a desktop), one state folder for every launch, driven through the
    program's test control socket ("eval", "eval-in", "screenshot", "tray",
    "visible"), so that the page steps of pages.Page work on it as on
    headless Chromium. Every launch logs to one file (a restart's new
    program writes where the first did)."""

    def __init__(self, args, servers, work, shots, display=None):
        """display: the variables naming a display to use (the demo's); none:
        an Xvfb display of our own."""
        self.args, self.servers, self.work, self.shots, self.lang, self.host = args, servers, work, shots, "desktop", None
        self.state_dir = os.path.join(work, "state")
        os.makedirs(self.state_dir, exist_ok=True)
        os.chmod(self.state_dir, 0o700)
        self.control_path = os.path.join(self.state_dir, "control.sock")
        self.log_path = os.path.join(work, "desktop.log")
        self.ns = os.environ["VELKOR_WEB_NS"]
        self.own = []
        if display is None:
            display = {"DISPLAY": self.xvfb()}
        bus = os.path.join(self.state_dir, "bus")
        self.own.append(subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus],
                                         stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "bus.log"), "w")))
        check(until(lambda: os.path.exists(bus), 30), "the session bus")
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
        self.env.update(display)
        self.env.update(DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus,
                        XDG_CONFIG_HOME=os.path.join(self.state_dir, "home"), XDG_DATA_HOME=os.path.join(self.state_dir, "data"),
                        XDG_RUNTIME_DIR=self.state_dir, TMPDIR=self.state_dir, HOME=os.path.join(self.state_dir, "home"),
                        SSL_CERT_FILE=servers.update_ca, VELKOR_TEST_CONTROL=self.control_path, NO_AT_BRIDGE="1",
                        WEBKIT_DISABLE_COMPOSITING_MODE="1", LIBGL_ALWAYS_SOFTWARE="1",
                        ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "detect_leaks=0"))
        self.launches = 0

    def xvfb(self):
        """A display of our own, on a number no other display holds (another
        number should another run take it first)."""
        import random
        for _ in range(10):
            n = random.randrange(100, 1000)
            if os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
                continue
            x = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                                 stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, "xvfb.log"), "a"))
            if until(lambda: os.path.exists("/tmp/.X11-unix/X%d" % n) or x.poll() is not None, 30) and x.poll() is None:
                self.own.append(x)
                return ":%d" % n
            x.kill()
            x.wait(5)
        check(False, "an Xvfb display: %s" % open(os.path.join(self.work, "xvfb.log")).read()[-500:])
        return ":0"

    def launch(self):
        """A new launch of the program, as from the desktop's menu; True once
        its window shows."""
        self.launches += 1
        with open(self.log_path, "a") as log:
            log.write("=== launch %d\n" % self.launches)
            log.flush()
            subprocess.Popen([self.args.desktop, "--endpoint=%s:%d" % (S.FRONT, S.FRONT_PORT), "--ca=" + self.servers.ca],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=self.env,
                             start_new_session=True)
        return self.shown()

    def shown(self, seconds=120):
        return until(lambda: self.control("visible main") == "yes", seconds, 0.5)

    def programs(self):
        """The running program's processes (not its crash watchers)."""
        return [pid for pid, argv in ns_processes(self.ns, "velkor-desktop")
                if not any(a.startswith("--crash-watch=") for a in argv)]

    def watchers(self):
        return [pid for pid, argv in ns_processes(self.ns, "velkor-desktop")
                if any(a.startswith("--crash-watch=") for a in argv)]

    def running(self):
        """The program runs, or will again: a restart's new program, or a
        crash watcher that may reopen it."""
        return bool(self.programs() or self.watchers())

    def control(self, command):
        t0 = time.time()
        try:
            return self.control_once(command)
        finally:
            if time.time() - t0 > 3:
                print("(the window took %.1f s to answer %r)" % (time.time() - t0, command[:60]), flush=True)

    def control_once(self, command):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(30)  # a sanitizer build's web view on a starved host
        try:
            s.connect(self.control_path)
            s.sendall(command.encode() + b"\n")
            out = b""
            while not out.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
            return out.decode(errors="replace").strip()
        except OSError as e:
            return "error %s" % e
        finally:
            s.close()

    def js(self, script, window=None):
        """A script's value as Selenium's execute_script gives it ("return
        ..."), in the main window or the named one."""
        verb = "eval" if window is None else "eval-in " + window
        out = self.control("%s JSON.stringify((function () { %s })()) || 'null'" % (verb, script))
        try:
            return json.loads(out)
        except ValueError:
            return None

    def type(self, tid, value):
        # As typing does to the page's own inputs: the native setter, then an
        # input event.
        self.wait("field " + tid, lambda: self.js(
            "var e = document.querySelector(%s); if (!e) return false;"
            "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, %s);"
            "e.dispatchEvent(new Event('input', {bubbles: true})); return true" % (json.dumps(self.testid(tid)),
                                                                                 json.dumps(value))))

    def call(self, method, *args):
        """A bound method called from the main window's page: its answer
        ("error: TEXT" for an error), or None when the page has no bridge
        (yet) or no answer came within 30 s."""
        self.calls_made = getattr(self, "calls_made", 0) + 1
        key = json.dumps("c%d" % self.calls_made)
        if not self.js("window.__life = window.__life || {}; velkor.call(velkor.id(%s), ...%s).then("
                       "function (v) { window.__life[%s] = {v: v}; }, function (e) { window.__life[%s] = {e: String(e)}; });"
                       " return true" % (json.dumps(method), json.dumps(list(args)), key, key)):
            return None
        got = until(lambda: self.js("return (window.__life || {})[%s] || null" % key), 30, 0.1)
        if not got:
            return None
        return "error: " + got["e"] if "e" in got else got.get("v")

    def shot(self, name):
        path = os.path.join(self.shots, "%s.png" % name)
        check(self.control("screenshot " + path) == "ok", "screenshot of the display: " + path)
        return path

    def quit(self, seconds=60):
        """The tray's Quit, as a user ends the program; True once it and its
        crash watcher have ended."""
        for pid in self.programs():
            self.control("tray Quit")
            until(lambda: pid not in self.programs(), seconds)
        return until(lambda: not self.programs() and not self.watchers(), 20)

    def close(self):
        self.quit()
        # What did not end by itself (ours: this namespace's program).
        for pid in self.programs() + self.watchers():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for p in reversed(self.own):
            end_process(p)


class Browser(Patient, pages.Page):
    """tools/webhost and its main page in headless Chromium; the latency
    overlay in a tab of its own."""

    def __init__(self, args, servers, work, shots):
        self.args, self.servers, self.work = args, servers, work
        self.webhost = S.Host(args, servers, work, extra=(
            "--listen", "127.0.0.1:18493", "--hardware-adapters", S.UPLINK, "--resolver", S.RELAY_IP + ":53",
            "--endpoint", "%s:%d" % (S.PUBLIC_FRONT, S.FRONT_PORT)))
        super().__init__(self.webhost, shots, "en", os.path.join(work, "profile"))
        self.main_tab, self.overlay_tab = self.d.current_window_handle, None
        self.log_path = os.path.join(work, "webhost.log")

    def js(self, script, window=None):
        if window is None:
            return self.d.execute_script(script)
        if self.overlay_tab is None:
            return None
        self.d.switch_to.window(self.overlay_tab)
        try:
            return self.d.execute_script(script)
        finally:
            self.d.switch_to.window(self.main_tab)

    def call(self, method, *args):
        return S.bound(self, method, *args)

    def open_overlay(self):
        if self.overlay_tab is None:
            self.d.switch_to.new_window("tab")
            self.overlay_tab = self.d.current_window_handle
            self.d.get(self.webhost.page("latency-overlay") + "#/latency-overlay")
            self.d.switch_to.window(self.main_tab)

    def shot(self, name):
        path = os.path.join(self.shots, "%s.png" % name)
        self.d.save_screenshot(path)
        return path

    def close(self):
        try:
            self.d.quit()
        except Exception:
            pass
        self.webhost.stop()


# What the pages say: these elements' texts where they are shown, and every
# alert ("alerts").
SAID = ["now-playing", "capture", "conn-status", "ping", "quality", "notices", "status", "error", "overlay-latency"]
READ = ("var out = {route: location.hash}; var p = document.querySelector('[data-page]');"
        "if (p) out.page = p.dataset.page;"
        "%s.forEach(function (i) { var e = document.querySelector('[data-testid=\"' + i + '\"]');"
        " if (e && e.innerText.trim()) out[i] = e.innerText.trim().replace(/\\s+/g, ' '); });"
        "var alerts = [...document.querySelectorAll('[role=alert]')].map(e => e.innerText.trim().replace(/\\s+/g, ' '))"
        ".filter(t => t); if (alerts.length) out.alerts = alerts.join(' / ');"
        "return out;" % json.dumps(SAID))


class Life:
    def __init__(self, args, work, shots, window):
        self.args, self.work, self.shots, self.window = args, work, shots, window
        self.servers = self.relays = self.p = None
        self.games = []
        self.began = time.time()
        self.figures = []
        self.timeline = []  # watch()'s changes, for timeline.txt

    # The steps.

    def start(self):
        self.step("servers, relays and the program")
        self.servers = S.Servers(self.args, self.work)
        self.relays = Relays(self.args, self.work)
        for path, body in (("/catalog", CATALOG), ("/answer", S.RELAY_VERSIONS),
                           ("/credentials", {"user_id": S.RELAY_USER, "session_id": S.RELAY_SESSION, "routes": 4})):
            check(S.http("POST", self.servers.control + path, body) == "{}", "the server took %s" % path)
        if self.window:
            self.p = Window(self.args, self.servers, self.work, self.shots)
            check(self.p.launch(), "velkor-desktop's window shows")
        else:
            self.p = Browser(self.args, self.servers, self.work, self.shots)
            self.p.open()

    def sign_in(self):
        """From the driver dialog or the sign-in page to the overview with
        capture on; the latency overlay opened beside it."""
        p = self.p
        self.step("sign in")
        p.wait("the driver dialog or the sign-in page", lambda: p.has(p.testid("install-driver")) or p.route() == "#/auth", 90)
        if p.has(p.testid("install-driver")):
            p.click("install-driver")
        pages.sign_in_password(p, ENTRY, PASSWORD)
        p.click("sign-in")
        ok = p.wait("the overview", lambda: p.has('[data-page="overview"]'), 240)
        ok = ok and p.wait("capture", lambda: "StartProxy" in S.calls(p), 90)
        if ok and not self.window:
            # As the browser suite's relay case: capture through the TUN
            # adapter (the headless host's packet filter has no adapters).
            check(S.bound(p, "SetVirtualAdapter", True) is None, "the TUN adapter")
        self.open_overlay()
        return check(ok, "signed in to the overview with capture on")

    def sign_out(self):
        """Sign-out from the profile page, to the sign-in page."""
        p = self.p
        self.step("sign out")
        ok = pages.go(p, "/profile", "profile")
        if ok:
            p.click("sign-out")
            ok = p.wait("the sign-in page", lambda: p.route() == "#/auth" and p.has(p.testid("entry")), 60)
        return check(ok, "signed out to the sign-in page")

    def open_overlay(self):
        if self.window:
            # Asked again until it shows: a page still loading has no bridge yet.
            check(until(lambda: self.p.control("visible latency-overlay") == "yes" or
                        (self.p.call("OpenLatencyOverlay") and False), 60, 1), "the latency overlay opened")
        else:
            self.p.open_overlay()

    def game(self):
        g = Game()
        self.games.append(g)
        return g

    def game_state(self, seconds=1.0, after=None):
        return self.games[-1].state(seconds, after) if self.games else "no game"

    def wait_game(self, prefix, limit, after=None):
        """Seconds (from now) until the game's last second starts with prefix,
        counting only datagrams sent after `after`; None when the limit ran out."""
        t0 = time.time()
        ok = until(lambda: self.game_state(1.0, after).startswith(prefix), limit, 0.1)
        return time.time() - t0 if ok else None

    def pages(self):
        """What the main window's page, the overview, the title page and the
        overlay say now. The overview and the title page are visited only
        while the program is past its start page; one that does not mount
        within 45 s is left out."""
        p = self.p
        out = {"route": p.js("return location.hash") or ""}
        here = p.js(READ) or {}
        out["now"] = here
        if out["route"].startswith(("#/overview", "#/title/")):
            for route, page, key in (("/overview", "overview", "overview"), ("/title/" + TITLE, "title", "title")):
                # A page a starved host mounts late is left out of this
                # reading, not a failure: the reading is what the player saw.
                p.js("location.hash = %s" % json.dumps("#" + route))
                if until(lambda: p.has('[data-page="%s"]' % page), 45):
                    time.sleep(0.5)  # the page's first events
                    out[key] = p.js(READ) or {}
        out["overlay"] = p.js(READ, window="latency-overlay") or {}
        return out

    def watch(self, cond, limit, label, after=None):
        """Samples the game and the pages about every second until cond(pages)
        holds for a sample (pages: what pages() read for it) or the limit
        runs out, printing each change; the seconds it took, or None."""
        t0, last = time.time(), None
        while True:
            try:
                got = self.pages()
            except Exception as e:
                got = {"error": repr(e)}
            state = self.game_state(1.0, after)
            said = self.said(got)
            if (state, said) != last:
                line = "%s +%.1fs: game %s | %s" % (label, time.time() - t0, state, said)
                self.step(line)
                self.timeline.append(line)
                last = (state, said)
            if cond(got):
                return time.time() - t0
            if time.time() - t0 > limit:
                return None
            time.sleep(1)

    def said(self, got=None):
        """The pages (read now, or as given) in one line."""
        if got is None:
            try:
                got = self.pages()
            except Exception as e:
                return "pages unreadable: %r" % e
        if "error" in got:
            return "pages unreadable: " + got["error"]
        parts = []
        for key in ("now", "overview", "title", "overlay"):
            v = got.get(key)
            if v:
                words = " ".join("%s=%r" % (k, v[k][:80]) for k in SAID + ["alerts"]
                                 if k in v and (key != "now" or k in ("status", "error")))
                parts.append("%s%s: %s" % (key, "(" + v.get("route", "") + ")" if key == "now" else "", words))
        return " | ".join(parts)

    def program_counts(self):
        pids = self.p.programs() if self.window else [self.p.webhost.p.pid]
        if not pids:
            return None
        try:
            base = "/proc/%d/" % pids[0]
            rss = [l for l in open(base + "status") if l.startswith("VmRSS:")]
            return {"threads": len(os.listdir(base + "task")), "fds": len(os.listdir(base + "fd")),
                    "rss_kib": int(rss[0].split()[1]) if rss else 0}
        except OSError:
            return None

    def relay_stop(self, name):
        self.step("relay %s stopped" % name)
        self.relays.relay_stop(name)

    def relay_start(self, name):
        self.step("relay %s started" % name)
        self.relays.relay_start(name)

    def servers_down(self):
        self.step("servers down")
        for proc in self.servers.procs:
            if proc.args[0] == "nginx" and proc.poll() is None:
                proc.terminate()
                proc.wait(10)

    def servers_up(self):
        self.step("servers up")
        d = os.path.join(self.work, "front")
        if os.path.exists(d + "/nginx.pid"):
            os.unlink(d + "/nginx.pid")
        self.servers.start(["nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"], "nginx")
        check(until(lambda: os.path.exists(d + "/nginx.pid"), 20), "the TLS front started again")

    def restart(self, way):
        """Restarts the program as a player would; (time of the trigger, time
        the new program's window showed or None)."""
        p = self.p
        assert self.window, "restarts need the window"
        old = p.programs()
        self.step("restart by %s (program %s)" % (way, old))
        t0 = time.time()
        if way == "window":
            p.click("exit")
            p.wait("the exit dialog", lambda: p.has(p.testid("exit-restart")))
            t0 = time.time()
            p.click("exit-restart")
        elif way == "tray":
            p.control("tray Quit")
        elif way == "crash":
            for pid in old:
                os.kill(pid, signal.SIGSEGV)
        else:
            raise ValueError(way)
        gone = until(lambda: not set(old) & set(p.programs()), 60, 0.05)
        ended = time.time()
        check(gone, "%s: the old program ended" % way)
        self.step("%s: the old program ended after %.1fs" % (way, ended - t0))
        if way == "tray":
            check(until(lambda: not p.watchers(), 20), "tray: its crash watcher ended with it")
            p.launch()
        # The crash watcher's box counts down 10 s, then reopens.
        shown = p.shown(180)
        check(shown and p.programs(), "%s: the new program's window shows" % way)
        t1 = time.time() if shown else None
        if t1:
            self.step("%s: the new window shows after %.1fs" % (way, t1 - t0))
            self.open_overlay()
        return {"trigger": t0, "ended": ended, "shown": t1}

    def shot(self, name):
        path = self.p.shot(name)
        self.step("screenshot %s" % path)
        return path

    def figure(self, text):
        self.figures.append(text)
        self.step("FIGURE " + text)

    check = staticmethod(check)

    def step(self, text):
        print("[%5.1fs] %s" % (time.time() - self.began, text), flush=True)

    def stop(self):
        for g in self.games:
            g.stop()
        if self.p:
            self.p.close()
        if self.relays:
            self.relays.stop()
        if self.servers:
            self.servers.stop()
        for name, lines in (("figures.txt", self.figures), ("timeline.txt", self.timeline)):
            with open(os.path.join(self.shots, name), "w") as f:
                f.write("\n".join(lines) + "\n")

    def logs(self):
        """The logs' last lines, for a failure."""
        names = [getattr(self.p, "log_path", ""), os.path.join(self.work, "coord.err"),
                 os.path.join(self.work, "front/error.log")] + \
            [os.path.join(self.work, n) for n in os.listdir(self.work) if n.endswith(".log")]
        for path in dict.fromkeys(names):
            if path and os.path.exists(path) and os.path.getsize(path):
                print("---", os.path.basename(path), "(last lines)")
                print(pages.log_tail(path, 60 if path == getattr(self.p, "log_path", "") else 15))


def main():
    a = argparse.ArgumentParser()
    S.program_args(a)
    a.add_argument("--desktop", default="")
    a.add_argument("--scenario", required=True)
    args = a.parse_args()
    # The scenario files register with this module, run as the main one.
    sys.modules.setdefault("life", sys.modules[__name__])
    for path in sorted(glob.glob(os.path.join(HERE, "life_*.py"))):
        importlib.import_module(os.path.basename(path)[:-3])
    if args.scenario not in SCENARIOS:
        print("unknown scenario %s (known: %s)" % (args.scenario, ", ".join(sorted(SCENARIOS))))
        return 2
    fn, window = SCENARIOS[args.scenario]
    why = S.missing(["ip", "nginx", "chromedriver"] + (["Xvfb", "dbus-daemon"] if window else []))
    if window and not why and not os.path.exists(args.desktop):
        why = "needs velkor-desktop"
    if why:
        print("skipped:", why)
        return 77
    if not os.environ.get("VELKOR_WEB_NS"):
        return S.in_namespace(timeout=1500, prefix="vklf")
    shots = os.path.join(args.shots, args.scenario)
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    work = tempfile.mkdtemp(prefix="vklife-")
    life = Life(args, work, shots, window)
    try:
        fn(life)
    except BaseException as e:
        pages.failures.append("%s: %r" % (args.scenario, e))
        import traceback
        traceback.print_exc()
    finally:
        try:
            life.stop()
        finally:
            if pages.failures:
                life.logs()
                # The whole logs beside the screenshots.
                for name in os.listdir(work):
                    if name.endswith((".log", ".err")):
                        shutil.copy(os.path.join(work, name), shots)
            shutil.rmtree(work, ignore_errors=True)
    print("artifacts (screenshots, figures) in", shots)
    if pages.failures:
        print("%d failures" % len(pages.failures))
        return 1
    print("scenario %s passed" % args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())

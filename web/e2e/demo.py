#!/usr/bin/python3
"""The desktop program signed in to a demo account, with a game's datagrams
carried through a relay so that its pages show a live ping: the namespaces,
servers, relay and game flow of the real-program browser suite (service.py),
kept running until Ctrl-C (or --seconds).

The program runs first as tools/webhost (the desktop program's shell and
service on the headless framework): headless Chromium signs in once and keeps
screenshots of the overview and the title page in --shots. With a display
this namespace can reach (DISPLAY ":N" with its socket in /tmp/.X11-unix, or
WAYLAND_DISPLAY as a path) and --desktop given, the real desktop program then
takes its place in a window, on the same state folder and against the same
servers, and signs in by its own sign-in page (the session is kept in the
page's storage, which is the browser's); screenshots of the window join the
others. A restart of the window's program (EXIT -> RESTART, or a crash its
crash watcher reopens) keeps the servers and the demo goes on; the tray's
Quit or Ctrl-C ends it. Otherwise the front end is forwarded to the host's
loopback (--port), and the address and the demo account are printed for a
browser of your own.

Exit status 77 (skipped) without root, nginx, chromium-driver or selenium."""
import argparse, os, re, shutil, signal, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import life  # noqa: E402
import pages  # noqa: E402
import service as S  # noqa: E402
from pages import check, go, sign_in_password  # noqa: E402

ENTRY, PASSWORD = "player@example.test", "hunter22"


# The program's local proxy, which the front end asks for the account.
LOCAL_PROXY = ("127.0.0.100", 9639)


def forward(addr, port):
    """The host's addr:port to the same address inside this namespace, from
    the network namespace the demo was started in (that of its first
    process: process 1's may be out of reach in a container)."""
    ns = os.environ["VELKOR_WEB_NS"]
    return subprocess.Popen(["nsenter", "--net=/proc/%s/ns/net" % os.environ["VELKOR_DEMO_HOST_PID"], "socat",
                             "TCP-LISTEN:%d,bind=%s,reuseaddr,fork" % (port, addr),
                             "EXEC:ip netns exec %s socat STDIO TCP\\:%s\\:%d" % (ns, addr, port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def until(what, cond, seconds):
    end = time.time() + seconds
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.2)
    check(False, what)
    return None


def display_env():
    """The display variables for the window, or None when this namespace
    cannot reach a display: an X server only through its socket file (the
    abstract socket belongs to the host's network namespace), a Wayland
    compositor through its socket's full path (XDG_RUNTIME_DIR is the
    program's own state folder here)."""
    env = {}
    wayland = os.environ.get("WAYLAND_DISPLAY", "")
    if wayland:
        if not wayland.startswith("/"):
            wayland = os.path.join(os.environ.get("XDG_RUNTIME_DIR", ""), wayland)
        if os.path.exists(wayland):
            env["WAYLAND_DISPLAY"] = wayland
    x = re.fullmatch(r"(?:unix)?:(\d+)(?:\.\d+)?", os.environ.get("DISPLAY", ""))
    if x and os.path.exists("/tmp/.X11-unix/X" + x.group(1)):
        env["DISPLAY"] = os.environ["DISPLAY"]
        auth = os.environ.get("XAUTHORITY") or os.path.expanduser("~/.Xauthority")
        if os.path.exists(auth):
            env["XAUTHORITY"] = auth
    return env or None


STARTED = time.time()


def step(text):
    print("[%3ds] %s" % (time.time() - STARTED, text), flush=True)


def sign_in(p):
    """The demo account signed in from the driver dialog or the sign-in page,
    up to the overview with capture started."""
    p.wait("driver dialog or sign-in", lambda: p.has(p.testid("install-driver")) or p.route() == "#/auth", 60)
    if p.has(p.testid("install-driver")):
        p.click("install-driver")
    sign_in_password(p, ENTRY, PASSWORD)
    p.click("sign-in")
    return check(p.wait("the overview", lambda: p.has('[data-page="overview"]'), 240), p.lang + ": signed in to the overview")


def pictures(p):
    """The title page's live chart and the overview, after a few chart rounds."""
    go(p, "/title/t1", "title")
    p.js("var e = document.querySelector('[data-testid=\"profile-chart\"]'); if (e) e.scrollIntoView(); return !!e")
    time.sleep(10)
    p.shot("demo-title")
    go(p, "/", "overview")
    time.sleep(3)
    p.shot("demo-overview")


def demo(args, work):
    servers = S.Servers(args, work)
    relay = S.RelaySide(args, work)
    host = p = flow = fwd = window = None
    interrupted = False
    try:
        check(S.http("POST", servers.control + "/catalog", S.RELAY_CATALOG) == "{}", "the relay catalogue was taken")
        check(S.http("POST", servers.control + "/answer", S.RELAY_VERSIONS) == "{}", "the relay's port was taken")
        check(S.http("POST", servers.control + "/credentials", {"user_id": S.RELAY_USER, "session_id": S.RELAY_SESSION,
                                                               "routes": 4}) == "{}", "the credentials were taken")
        # The page's own address inside is the forwarded one outside: the
        # bridge and the local proxy answer only their own origin and host.
        # As in the suite's relay case: the uplink is a veth, which the system
        # reports as virtual, so it is named the machine's adapter (else no
        # interface passes the internet check and the status pages stay
        # empty), and the servers are reached through it by their public
        # address and names.
        host = S.Host(args, servers, work, extra=(
            "--listen", "127.0.0.1:%d" % args.port, "--hardware-adapters", S.UPLINK,
            "--resolver", S.RELAY_IP + ":53", "--endpoint", "%s:%d" % (S.PUBLIC_FRONT, S.FRONT_PORT)))
        p = pages.Page(host, args.shots, "en", os.path.join(work, "profile"))
        step("headless Chromium signs in")
        p.open()
        sign_in(p)
        check(p.wait("capture", lambda: "StartProxy" in S.calls(p), 60), "capture started")
        flow = S.GameFlow()
        check(p.wait("the game through the relay", lambda: len(flow.recent(10)) == 10
                     and all(a != S.UPLINK_IP for a in flow.recent(10)), 120), "the game's datagrams ride the relay")
        step("the game rides the relay; screenshots")
        pictures(p)
        if pages.failures:
            return 1
        # The window's own session bus outlives a restart of the program.
        display = display_env() if args.desktop and shutil.which("dbus-daemon") else None
        if display:
            # The window in webhost's place: one service, one capture.
            flow.stop()
            p.close()
            p = None
            host.stop()
            host = None
            # The page's sign-in lives in the page's own storage, which is
            # the browser's: the window signs in by the same form.
            step("velkor-desktop opens its window and signs in")
            p = window = life.Window(args, servers, work, args.shots, display)
            if not (check(p.launch(), "velkor-desktop's window") and sign_in(p)):
                print("the window shows:", p.route(), p.text()[:400])
                return 1
            flow = S.GameFlow()
            check(p.wait("the window's game through the relay", lambda: len(flow.recent(10)) == 10
                         and all(a != S.UPLINK_IP for a in flow.recent(10)), 120), "the game's datagrams ride the relay")
            step("the game rides the relay; screenshots of the window")
            pictures(p)
            if pages.failures:
                return 1
            print("\nThe demo runs in the velkor-desktop window on %s, signed in as\n"
                  "  %s  /  %s\n"
                  "A game flow to %s:%d rides the relay 'ams-1' (%s). Screenshots: %s\n"
                  "EXIT -> RESTART in the window restarts the program and the demo goes on; Ctrl-C (or the\n"
                  "tray's Quit) ends the demo and removes everything it made."
                  % (display.get("WAYLAND_DISPLAY") or display["DISPLAY"], ENTRY, PASSWORD, S.GAME_IP, S.GAME_PORT,
                     S.RELAY_IP, args.shots), flush=True)
        else:
            fwd = [forward("127.0.0.1", args.port), forward(LOCAL_PROXY[0], LOCAL_PROXY[1])]
            print("\nThe demo runs. Open %s in a browser on this machine and sign in as\n"
                  "  %s  /  %s\n"
                  "A game flow to %s:%d rides the relay 'ams-1' (%s). Screenshots: %s\n"
                  "Ctrl-C ends the demo and removes everything it made."
                  % (host.page("main"), ENTRY, PASSWORD, S.GAME_IP, S.GAME_PORT, S.RELAY_IP, args.shots), flush=True)
        end = time.time() + args.seconds if args.seconds > 0 else None
        # The demo lasts while the program runs: a restart from its window
        # starts a new program, a crash its watcher's reopening; the tray's
        # Quit ends the last.
        running = window.programs() if window else []
        while (end is None or time.time() < end) and (window is None or window.running()):
            time.sleep(1)
            now = window.programs() if window else []
            if now and now != running:
                step("the program restarted (process %s); the demo goes on" % " ".join(map(str, now)))
                running = now
        return 0
    except KeyboardInterrupt:
        interrupted = True
        return 0
    finally:
        for x in fwd or []:
            x.terminate()
            x.wait(5)
        if flow:
            flow.stop()
        if p and interrupted and not isinstance(p, life.Window):
            # Ctrl-C reached the browser too: its console is gone with it.
            try:
                p.d.quit()
            except Exception:
                pass
        elif p:
            p.close()
        if host:
            host.stop()
        relay.stop()
        servers.stop()


def main():
    a = argparse.ArgumentParser()
    S.program_args(a)
    a.add_argument("--desktop", default="", help="velkor-desktop, for a window when a display is there")
    a.add_argument("--port", type=int, default=9700)
    a.add_argument("--seconds", type=int, default=0, help="end after this long (0: at Ctrl-C)")
    args = a.parse_args()
    why = S.missing(["chromedriver", "ip", "nginx", "socat", "nsenter"])
    if why:
        print("skipped:", why)
        return 77
    if not os.environ.get("VELKOR_WEB_NS"):
        # Ctrl-C reaches the whole group; the parent waits for the child's
        # clean-up, then removes the namespaces.
        signal.signal(signal.SIGINT, lambda *_: None)
        os.environ["VELKOR_DEMO_HOST_PID"] = str(os.getpid())
        return S.in_namespace(timeout=None, prefix="vkdemo")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    os.makedirs(args.shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vkdemo-")
    try:
        return demo(args, work)
    except KeyboardInterrupt:
        return 0
    finally:
        if pages.failures:
            for name in ("webhost.log", "desktop.log", "coord.err", "relay.log", "front/error.log"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print("---", name, "(last lines)")
                    print(pages.log_tail(path))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The desktop program signed in to a demo account, with a game's datagrams
carried through a relay so that its pages show a live ping: the namespaces,
servers, relay and game flow of the real-program browser suite (service.py),
kept running until Ctrl-C (or --seconds).

The program runs as tools/webhost (the desktop program's shell and service on
the headless framework), and its front end is forwarded to the host's
loopback (--port). Headless Chromium signs in once and keeps screenshots of
the overview and the title page in --shots; then the address and the demo
account are printed for a browser of your own.

Exit status 77 (skipped) without root, nginx, chromium-driver or selenium."""
import argparse, os, shutil, signal, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pages  # noqa: E402
import service as S  # noqa: E402
from pages import check, go, sign_in_password  # noqa: E402

ENTRY, PASSWORD = "player@example.test", "hunter22"


# The program's local proxy, which the front end asks for the account.
LOCAL_PROXY = ("127.0.0.100", 9639)


def forward(addr, port):
    """The host's addr:port to the same address inside this namespace, from
    the host's own network namespace (that of process 1)."""
    ns = os.environ["VELKOR_WEB_NS"]
    return subprocess.Popen(["nsenter", "--net=/proc/1/ns/net", "socat",
                             "TCP-LISTEN:%d,bind=%s,reuseaddr,fork" % (port, addr),
                             "EXEC:ip netns exec %s socat STDIO TCP\\:%s\\:%d" % (ns, addr, port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def demo(args, work):
    servers = S.Servers(args, work)
    relay = S.RelaySide(args, work)
    host = p = flow = fwd = None
    try:
        check(S.http("POST", servers.control + "/catalog", S.RELAY_CATALOG) == "{}", "the relay catalogue was taken")
        check(S.http("POST", servers.control + "/answer", S.RELAY_VERSIONS) == "{}", "the relay's port was taken")
        check(S.http("POST", servers.control + "/credentials", {"user_id": S.RELAY_USER, "session_id": S.RELAY_SESSION,
                                                               "routes": 4}) == "{}", "the credentials were taken")
        # The page's own address inside is the forwarded one outside: the
        # bridge and the local proxy answer only their own origin and host.
        host = S.Host(args, servers, work, extra=("--listen", "127.0.0.1:%d" % args.port))
        p = pages.Page(host, args.shots, "en", os.path.join(work, "profile"))
        p.open()
        p.wait("driver dialog or sign-in", lambda: p.has(p.testid("install-driver")) or p.route() == "#/auth", 60)
        if p.has(p.testid("install-driver")):
            p.click("install-driver")
        sign_in_password(p, ENTRY, PASSWORD)
        p.click("sign-in")
        check(p.wait("the overview", lambda: p.has('[data-page="overview"]'), 240), "signed in to the overview")
        check(p.wait("capture", lambda: "StartProxy" in S.calls(p), 60), "capture started")
        flow = S.GameFlow()
        check(p.wait("the game through the relay", lambda: len(flow.recent(10)) == 10
                     and all(a != S.UPLINK_IP for a in flow.recent(10)), 120), "the game's datagrams ride the relay")
        go(p, "/title/t1", "title")
        time.sleep(10)  # a few chart rounds for the pictures
        p.shot("demo-title")
        go(p, "/", "overview")
        time.sleep(3)
        p.shot("demo-overview")
        if pages.failures:
            return 1
        fwd = [forward("127.0.0.1", args.port), forward(LOCAL_PROXY[0], LOCAL_PROXY[1])]
        print("\nThe demo runs. Open %s in a browser on this machine and sign in as\n"
              "  %s  /  %s\n"
              "A game flow to %s:%d rides the relay 'ams-1' (%s). Screenshots: %s\n"
              "Ctrl-C ends the demo and removes everything it made."
              % (host.page("main"), ENTRY, PASSWORD, S.GAME_IP, S.GAME_PORT, S.RELAY_IP, args.shots), flush=True)
        end = time.time() + args.seconds if args.seconds > 0 else None
        while end is None or time.time() < end:
            time.sleep(1)
        return 0
    finally:
        for x in fwd or []:
            x.terminate()
            x.wait(5)
        if flow:
            flow.stop()
        if p:
            p.close()
        if host:
            host.stop()
        relay.stop()
        servers.stop()


def main():
    a = argparse.ArgumentParser()
    for flag in ("--webhost", "--coordserver", "--proto-dir", "--account-api", "--update-server", "--relay",
                 "--echoresponder", "--shots"):
        a.add_argument(flag, required=True)
    a.add_argument("--version", default="v0.1.0-beta.1")
    a.add_argument("--port", type=int, default=9700)
    a.add_argument("--seconds", type=int, default=0, help="end after this long (0: at Ctrl-C)")
    args = a.parse_args()
    if os.geteuid() != 0 or not all(shutil.which(t) for t in ("chromedriver", "ip", "nginx", "socat", "nsenter")):
        print("skipped: needs root, ip, nginx, socat, nsenter and chromium-driver")
        return 77
    if not os.environ.get("VELKOR_WEB_NS"):
        # Ctrl-C reaches the whole group; the parent waits for the child's
        # clean-up, then removes the namespaces.
        signal.signal(signal.SIGINT, lambda *_: None)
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
            for name in ("webhost.log", "coord.err", "relay.log", "front/error.log"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print("---", name, "(last lines)")
                    print("".join(open(path, errors="replace").readlines()[-40:]))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The built front end in headless Chromium through chromium-driver, as a
new user would try it, in English and in Persian: the driver dialog, the
sign-in (one-time code for a new account, password for an existing one),
the optimisation progress, capture and the overview; the fast start after a
reload; cancel, a local proxy that never comes up, 401 and 403 answers and
"client_version_outdated". The program's side is the scripted bridge of
fakehost.py; the account API is tools/accountapi on 127.0.0.100:9639, where
the local proxy listens. Everything runs in a network namespace of its own
with only loopback. A screenshot of each state goes to --shots.

Exit status 77 (skipped) without root, chromium-driver or selenium."""
import argparse, json, os, shutil, socket, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ACCOUNT = "127.0.0.100:9639"
OTP = "123456"
failures = []
shot_numbers = {}


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def in_namespace(args):
    ns = "vkwc%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        env = dict(os.environ, VELKOR_WEB_NS=ns)
        return subprocess.run(["ip", "netns", "exec", ns, sys.executable] + sys.argv, env=env, timeout=560).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns])


class Page:
    def __init__(self, host, shots, lang, profile):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        o = webdriver.ChromeOptions()
        o.binary_location = "/usr/bin/chromium"
        for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--window-size=1100,760", "--user-data-dir=" + profile]:
            o.add_argument(a)
        self.d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
        self.d.set_page_load_timeout(30)
        self.host, self.shots, self.lang = host, shots, lang
        self.base = "http://127.0.0.1:%d/?window=main" % host.port

    def open(self, route="/start-service"):
        # A blank page first, so that only the hash changing still loads anew.
        self.d.get("about:blank")
        self.d.get(self.base + "#" + route)

    def js(self, script):
        return self.d.execute_script(script)

    def wait(self, what, cond, seconds=15):
        end = time.time() + seconds
        while time.time() < end:
            try:
                v = cond()
                if v:
                    return v
            except Exception:
                pass
            time.sleep(0.1)
        check(False, "%s: %s (route %s, page: %s)" % (self.lang, what, self.route(), self.text()[:300]))
        return None

    def has(self, css):
        return bool(self.js("return !!document.querySelector(%s)" % json.dumps(css)))

    def testid(self, tid):
        return '[data-testid="%s"]' % tid

    def text(self, css="body"):
        return self.js("var e = document.querySelector(%s); return e ? e.innerText : ''" % json.dumps(css)) or ""

    def route(self):
        return self.js("return location.hash") or ""

    def click(self, tid):
        self.wait("button " + tid, lambda: self.js(
            "var e = document.querySelector(%s); if (!e || e.disabled) return false; e.click(); return true"
            % json.dumps(self.testid(tid))))

    def type(self, tid, value):
        el = self.wait("field " + tid, lambda: self.d.find_element("css selector", self.testid(tid)))
        if el:
            el.clear()
            el.send_keys(value)

    def shot(self, name):
        n = shot_numbers[self.lang] = shot_numbers.get(self.lang, 0) + 1
        os.makedirs(self.shots, exist_ok=True)
        self.d.save_screenshot(os.path.join(self.shots, "%s-%02d-%s.png" % (self.lang, n, name)))

    def close(self):
        self.d.quit()


def ordered(names, wanted):
    """Whether the wanted methods appear in that order (first calls)."""
    at = -1
    for w in wanted:
        if w not in names[at + 1:]:
            return False
        at = names.index(w, at + 1)
    return True


def script(path, status=0, body=None):
    import urllib.request
    req = urllib.request.Request("http://%s/_script" % ACCOUNT, data=json.dumps(
        {"path": path, "status": status, "body": body}).encode(), method="POST",
        headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=5).read()


def sign_in_password(p, entry, password):
    p.wait("sign-in page", lambda: p.has('[data-page="auth"]'))
    p.type("entry", entry)
    p.click("continue")
    p.wait("password field", lambda: p.has(p.testid("password")))
    p.type("password", password)


def run(lang, args, fakehost):
    work = tempfile.mkdtemp(prefix="vkweb-")
    ids = os.path.join(ROOT, "src/desktop/shell/bound_ids.ts")
    runtime = os.path.join(ROOT, "src/desktop/platform/runtime.js")
    optimize = [{"probe_total": 4, "probe_completed": i, "verify_total": 2, "verify_completed": 0, "phase": "probe"}
                for i in range(1, 5) for _ in range(3)]
    optimize += [{"probe_total": 4, "probe_completed": 4, "verify_total": 2, "verify_completed": 1, "phase": "verify"}] * 3
    optimize += [{"probe_total": 4, "probe_completed": 4, "verify_total": 2, "verify_completed": 2, "is_complete": True, "phase": "done"}]
    rtl = lang == "fa"
    try:
        # 1. A fresh profile as a new user: driver dialog, InstallDriver,
        # ReloadService, sign-in with a one-time code for a new account,
        # optimisation progress, StartProxy, the overview.
        st = fakehost.State(client_settings={"language": lang}, optimize=list(optimize))
        host = fakehost.FakeHost(args.dist, runtime, ids, st)
        p = Page(host, args.shots, lang, os.path.join(work, "profile1"))
        p.open()
        p.wait("driver dialog", lambda: p.has(p.testid("install-driver")))
        check(p.js("return document.documentElement.dir") == ("rtl" if rtl else "ltr"), lang + ": page direction")
        p.shot("driver-dialog")
        check("ReloadService" not in host.names_called(), lang + ": no ReloadService before the driver")
        p.click("install-driver")
        p.wait("sign-in page", lambda: p.route() == "#/auth" and p.has(p.testid("entry")))
        p.shot("sign-in")
        check(ordered(host.names_called(), ["IsDriverInstalled", "InstallDriver", "ReloadService", "IsLocalProxyRunning"]),
              lang + ": driver, reload, proxy wait in order: %s" % host.names_called())
        p.type("entry", "new-%s@example.test" % lang)
        p.click("continue")
        p.wait("register form", lambda: p.has(p.testid("confirm")))
        p.type("otp", OTP)
        p.type("password", "secret-pass")
        p.type("confirm", "secret-pass")
        p.shot("register")
        mark = host.mark()
        p.click("register")
        p.wait("optimisation progress", lambda: p.has(p.testid("progress")), 20)
        p.shot("progress")
        p.wait("overview", lambda: p.has('[data-page="overview"]'), 30)
        p.wait("latency chart", lambda: p.js("return !!window.__velkorFirstChart"), 15)
        p.shot("overview")
        names = host.names_called(mark)
        check(ordered(names, ["ReloadService", "IsLocalProxyRunning", "SetAccessToken", "Connect", "GetOptimizeProgress",
                              "GetIfaceEntryRTTs", "SetVirtualAdapter", "StartProxy", "ClearDNSCache"]),
              lang + ": start-up order: %s" % names)
        rtts = p.text(p.testid("entry-rtts"))
        check("42" in rtts and "19" not in rtts and "500" not in rtts, lang + ": entry RTTs shown: %r" % rtts)
        check(st.capture, lang + ": capture started")
        check(st.identity and json.loads(st.identity)["user"]["id"], lang + ": the account was saved for the fast start")

        # 2. A reload with offline data younger than 24 h takes the fast start.
        mark = host.mark()
        p.open()
        p.wait("overview after reload", lambda: p.has('[data-page="overview"]'))
        p.shot("fast-start")
        p.wait("fast start done", lambda: "StartProxy" in host.names_called(mark))
        names = host.names_called(mark)
        check("LoadOfflineData" in names and "ClearDNSCache" not in names and "IsLocalProxyRunning" in names,
              lang + ": fast start calls: %s" % names)
        check(names.index("LoadOfflineData") < names.index("StartProxy"), lang + ": offline data before capture")
        p.close()

        # 3. An existing account signs in with its password.
        st = fakehost.State(driver=True, client_settings={"language": lang}, optimize=optimize[-1:])
        host = fakehost.FakeHost(args.dist, runtime, ids, st)
        p = Page(host, args.shots, lang, os.path.join(work, "profile2"))
        p.open()
        sign_in_password(p, "player@example.test", "hunter22")
        p.shot("password")
        p.click("sign-in")
        p.wait("overview", lambda: p.has('[data-page="overview"]'), 20)

        # 4. "client_version_outdated" from the account: update required, the
        # session kept.
        st.identity = ""
        script("/data", 403, {"code": "client_version_outdated", "message": "update the client"})
        mark = host.mark()
        p.open()
        p.wait("update required", lambda: "CheckForUpdates" in host.names_called(mark))
        p.wait("update text", lambda: p.has(p.testid("error")))
        p.shot("update-required")
        check(p.route() == "#/start-service", lang + ": stays on the start page when outdated")

        # 5. 401 and 403: the session is cleared and the sign-in page opens.
        for status in (401, 403):
            script("/data", status, {"code": "unauthenticated", "message": "no"})
            mark = host.mark()
            p.open()
            p.wait("sign-in after %d" % status, lambda: p.route() == "#/auth")
            p.shot("after-%d" % status)
            names = host.names_called(mark)
            check("ClearOfflineData" in names and "StopService" in names, lang + ": %d resets: %s" % (status, names))
            check(not p.js("return window.__velkorCalls.some(c => c.method === 'StartProxy')"), lang + ": no capture after %d" % status)
            script("/data", 0)
            sign_in_password(p, "player@example.test", "hunter22")
            p.click("sign-in")
            p.wait("overview again", lambda: p.has('[data-page="overview"]'), 20)
            st.identity = ""
        p.close()

        # 6. Cancel during the service reload.
        st = fakehost.State(driver=True, reload_delay=4, client_settings={"language": lang})
        host = fakehost.FakeHost(args.dist, runtime, ids, st)
        p = Page(host, args.shots, lang, os.path.join(work, "profile3"))
        p.open()
        p.wait("cancel button", lambda: "ReloadService" in host.names_called() and p.has(p.testid("cancel")))
        p.click("cancel")
        p.wait("cancelled", lambda: p.has(p.testid("retry")))
        time.sleep(4.5)  # the reload answers; nothing may follow it
        p.shot("cancelled")
        names = host.names_called()
        check("CancelConnect" in names and "IsLocalProxyRunning" not in names, lang + ": cancel: %s" % names)
        check(p.route() == "#/start-service", lang + ": cancel stays on the start page")
        p.close()

        # 7. A local proxy that is not up after 8 s.
        st = fakehost.State(driver=True, proxy_comes_up=False, client_settings={"language": lang})
        host = fakehost.FakeHost(args.dist, runtime, ids, st)
        p = Page(host, args.shots, lang, os.path.join(work, "profile4"))
        p.open()
        p.wait("local proxy error", lambda: p.has(p.testid("error")), 20)
        p.shot("proxy-timeout")
        with host.lock:
            asks = [c["at"] for c in host.calls if c["method"] == "IsLocalProxyRunning"]
            reset = [c["at"] for c in host.calls if c["method"] == "StopService"]
        took = (reset[0] - asks[0]) if asks and reset else -1
        check(7.9 <= took <= 10, lang + ": the proxy wait took %.1f s" % took)
        if lang == "en":
            check("local connection helper" in p.text(p.testid("error")), "en: local helper message: %r" % p.text(p.testid("error")))
        check("StopService" in host.names_called(), lang + ": reset after the proxy wait")
        p.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--dist", required=True)
    a.add_argument("--shots", required=True)
    a.add_argument("--account-api", required=True)
    a.add_argument("--langs", default="en,fa")
    args = a.parse_args()
    if os.geteuid() != 0 or not shutil.which("chromedriver") or not shutil.which("ip"):
        print("skipped: needs root, ip and chromium-driver")
        return 77
    try:
        import selenium  # noqa: F401
        import websockets  # noqa: F401
    except ImportError as e:
        print("skipped:", e)
        return 77
    if not os.path.isfile(os.path.join(args.dist, "index.html")):
        print("no built front end in", args.dist)
        return 1
    if not os.environ.get("VELKOR_WEB_NS"):
        return in_namespace(args)

    sys.path.insert(0, HERE)
    import fakehost
    work = tempfile.mkdtemp(prefix="vkacct-")
    accounts = os.path.join(work, "accounts.json")
    with open(accounts, "w") as f:
        json.dump([{"entry": "player@example.test", "password": "hunter22", "id": 42, "abilities": ["beta"],
                    "log_level": "debug"}], f)
    args.log = os.path.join(work, "requests.log")
    api = subprocess.Popen([sys.executable, args.account_api, "--listen", ACCOUNT, "--accounts", accounts,
                            "--otp", OTP, "--log", args.log], stdout=subprocess.PIPE, text=True)
    try:
        if api.stdout.readline().strip() != "listening":
            print("the account API did not start")
            return 1
        for lang in args.langs.split(","):
            run(lang, args, fakehost)
        log = open(args.log).read()
        for path in ["/check", "/otp", "/register", "/token", "/data"]:
            check('"path": "%s"' % path in log, "the account API saw " + path)
    finally:
        api.terminate()
        api.wait(5)
        shutil.rmtree(work, ignore_errors=True)
    print("screenshots in", args.shots)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all page checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

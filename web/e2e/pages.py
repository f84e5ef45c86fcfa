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
import argparse, json, os, re, shutil, socket, subprocess, sys, tempfile, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ACCOUNT = "127.0.0.100:9639"
OTP = "123456"
failures = []
shot_numbers = {}


def log_tail(path, n=40):
    """The last n lines of a log, and any sanitizer report in it whole: its
    first lines (the access and the free) are what tell the fault."""
    lines = open(path, errors="replace").readlines()
    out = []
    for i, line in enumerate(lines[:-n]):
        if re.search(r"==\d+==ERROR: |WARNING: ThreadSanitizer|runtime error: ", line):
            out += lines[i:min(i + 300, len(lines) - n)] + ["...\n"]
            break
    return "".join(out + lines[-n:])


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
        return subprocess.run(["ip", "netns", "exec", ns, sys.executable] + sys.argv, env=env, timeout=1100).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns])


class Page:
    def __init__(self, host, shots, lang, profile, extra=(), prefs=None):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        o = webdriver.ChromeOptions()
        o.binary_location = "/usr/bin/chromium"
        for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--window-size=1100,760", "--user-data-dir=" + profile] + list(extra):
            o.add_argument(a)
        if prefs:
            o.add_experimental_option("prefs", prefs)
        # The page's console, for console_errors.
        o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
        self.d.set_page_load_timeout(30)
        self.host, self.shots, self.lang = host, shots, lang
        self.base = host.page("main") if hasattr(host, "page") else "http://127.0.0.1:%d/?window=main" % host.port

    def open(self, route="/start-service"):
        # A blank page first, so that only the hash changing still loads anew.
        # A renderer starved by a loaded host may miss one load: it gets a
        # second try.
        from selenium.common.exceptions import TimeoutException
        try:
            self.d.get("about:blank")
        except TimeoutException:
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
        check(False, "%s: %s (route %s, page: %s)%s" % (self.lang, what, self.route(), self.text()[:300], self.state()))
        return None

    def state(self):
        """What the page did last, for a wait that ran out: its bound calls
        (with the program's errors) and its console, kept for the console
        checks that come after."""
        try:
            made = self.js("return (window.__velkorCalls || []).slice(-30)"
                           ".map(c => c.method + (c.error ? ' -> ' + c.error : ''))") or []
            entries = self.d.get_log("browser")
        except Exception as e:
            return "\n  the page's state could not be read: %s" % e
        self.held_log = getattr(self, "held_log", []) + entries
        said = ["%s %s" % (e.get("level"), e.get("message", "")[:300]) for e in self.held_log[-15:]]
        out = "\n  last calls: %s\n  console:\n    %s" % (", ".join(made), "\n    ".join(said) or "(nothing)")
        log = getattr(getattr(self.host, "out", None), "name", None)
        if log and os.path.exists(log):
            out += "\n  program's log by then:\n    " + "    ".join(open(log, errors="replace").readlines()[-15:])
        return out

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

    def settle(self):
        """Before a screenshot: the page's finite transitions and animations
        (a dialog fading in) have run out, 3 s at most."""
        end = time.time() + 3
        while time.time() < end and self.js(
                "return document.getAnimations().some(a => a.playState === 'running'"
                " && a.effect && a.effect.getComputedTiming().endTime !== Infinity)"):
            time.sleep(0.05)

    def shot(self, name):
        n = shot_numbers[self.lang] = shot_numbers.get(self.lang, 0) + 1
        os.makedirs(self.shots, exist_ok=True)
        self.d.save_screenshot(os.path.join(self.shots, "%s-%02d-%s.png" % (self.lang, n, name)))

    def finish(self):
        check_console(self)
        if hasattr(self.host, "shape_problems"):
            check_contract(self.host)

    def close(self):
        self.finish()
        self.d.quit()

    def next_case(self, host):
        """The next case in this browser as on a fresh profile (a browser
        start costs seconds): this case's closing checks, then a tab of its
        own for the new host, whose origin (a port of its own) has its data
        cleared should the port have served an earlier case."""
        self.finish()
        old = self.d.current_window_handle
        self.d.switch_to.new_window("tab")
        new = self.d.current_window_handle
        self.d.switch_to.window(old)
        self.d.close()
        self.d.switch_to.window(new)
        self.host = host
        self.base = "http://127.0.0.1:%d/?window=main" % host.port
        self.d.execute_cdp_cmd("Storage.clearDataForOrigin", {"origin": "http://127.0.0.1:%d" % host.port, "storageTypes": "all"})
        return self


# A "routes" payload: the route status with one route.
ROUTES = {"total_routes": 1, "timestamp": "2026-12-17T12:00:00Z", "routes": [{
    "route_tag": "r1", "address": "203.0.113.7:443", "node_routes": 1, "connections": 1,
    "last_update": "2026-12-17T12:00:00Z", "is_active": True, "status": "up", "country": "DE", "region": "eu",
    "area": "", "city": "Frankfurt", "latitude": 50.11, "longitude": 8.68, "node_id": "n1", "node_name": "fra-1",
    "avg_latency": 41.5, "min_latency": 40, "max_latency": 44, "packet_loss": 0, "jitter": 1.5, "score": 93}]}


def check_sign_in_focus(p):
    """The sign-in page starts with its field focused."""
    p.wait("sign-in page", lambda: p.has('[data-page="auth"]'))
    p.wait("entry focused", lambda: p.js("var e = document.activeElement; return e && e.dataset.testid") == "entry")


def check_exit_cancel(p, host):
    """The Exit dialog's Cancel closes it and neither quits nor restarts."""
    mark = host.mark()
    p.click("exit")
    p.wait("exit dialog", lambda: p.has(p.testid("exit-cancel")))
    p.click("exit-cancel")
    p.wait("exit dialog closed", lambda: not p.has(p.testid("exit-cancel")))
    names = host.names_called(mark)
    check("QuitApp" not in names and "RestartApp" not in names, p.lang + ": Cancel neither quits nor restarts: %s" % names)


def check_overlay_labels(p):
    """The overlay's switch and slider say what they do, in words beside
    them that name them."""
    label = p.js("var i = document.querySelector('[data-testid=overlay-on-top] input');"
                 " var l = i && document.querySelector('label[for=\"' + i.id + '\"]');"
                 " return l && l.offsetWidth > 0 ? l.textContent : null")
    slider = p.js("var i = document.querySelector('[data-testid=overlay-opacity] input');"
                  " var l = i && document.getElementById(i.getAttribute('aria-labelledby'));"
                  " return l && l.offsetWidth > 0 ? l.textContent : null")
    check(bool(label) and bool(slider), p.lang + ": overlay controls labelled: %r, %r" % (label, slider))


def console_errors(p):
    """The page's console errors and uncaught errors (unhandled rejections
    included) since the last call; failed loads are the network's and left
    to the checks that expect them."""
    try:
        entries = getattr(p, "held_log", []) + p.d.get_log("browser")
    except Exception as e:  # a browser that is gone has nothing more to say
        return ["the console could not be read: %s" % e]
    p.held_log = []
    # Failed loads are kept apart: a console error's report shows them beside it.
    failed = [e.get("message", "") for e in entries if e.get("level") == "SEVERE" and e.get("source") == "network"]
    p.failed_loads = (getattr(p, "failed_loads", []) + failed)[-20:]
    return [e.get("message", "") for e in entries
            if e.get("level") == "SEVERE" and e.get("source") in ("console-api", "javascript")]


# Coloured pixels (the series' colours; axes, grid lines and labels are
# grey, within 12 of a grey) of a chart's canvas in a box given in CSS
# pixels.
COLOURED = """
var c = document.querySelector('[data-testid=%s] canvas');
if (!c || !c.clientWidth) return 0;
var k = c.width / c.clientWidth, b = %s;
var d = c.getContext('2d').getImageData(Math.floor(b[0] * k), Math.floor(b[1] * k), Math.ceil(b[2] * k), Math.ceil(b[3] * k)).data;
var n = 0;
for (var i = 0; i < d.length; i += 4)
  if (d[i + 3] > 128 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 24) n++;
return n;"""


def chart_box(p, testid):
    return p.js("var c = document.querySelector('[data-testid=%s] canvas'); return c ? [c.clientWidth, c.clientHeight,"
                " getComputedStyle(c).direction === 'rtl'] : [0, 0, false]" % testid)


def line_at_end(p, testid):
    """Whether a line chart's line reaches the end of its time axis, where
    the newest values are: the last 4 % of the plot (LineChart's grid: 48
    px at the start, 16 px at the end, 28 px above, 44 px below), on the
    left in Persian, whose axis runs right to left."""
    w, h, rtl = chart_box(p, testid)
    plot = w - 64
    x = 48 if rtl else w - 16 - plot * 0.04
    return (p.js(COLOURED % (testid, json.dumps([x, 28, plot * 0.04, h - 74]))) or 0) > 0


def bar_heights(p, testid, n):
    """The drawn height of each of the n bars of the entry latency chart
    (its grid: 48 px at the start, 16 px at the end, 16 px above, 56 px
    below), in the order of its keys."""
    w, h, rtl = chart_box(p, testid)
    plot = w - 64
    out = []
    for i in range(n):
        centre = 48 + (i + 0.5) * plot / n
        if rtl:
            centre = w - 16 - (i + 0.5) * plot / n
        out.append(p.js(COLOURED % (testid, json.dumps([centre, 16, 1, h - 74]))) or 0)
    return out


SAMPLES = json.load(open(os.path.join(HERE, "..", "contract", "samples.json")))


def program_overview(measured):
    """An "overview" event in the program's own shape (its sample in
    web/contract/samples.json) at the lengths it sends for the minute: 120
    latency buckets of 500 ms and 60 traffic buckets of 1 s, every one empty
    but those of the last `measured` seconds, as in the first seconds of
    measuring."""
    e = json.loads(SAMPLES["events"]["overview"][0])
    now = int(time.time() * 1000)
    e["latency"].update(step=500, end=now // 500 * 500)
    e["traffic"].update(step=1000, end=now // 1000 * 1000)
    for se in e["latency"]["series"]:
        se["points"] = [-1] * (120 - 2 * measured) + [18 + i % 5 for i in range(2 * measured)]
    for se in e["traffic"]["series"]:
        se["download"] = [-1] * (60 - measured) + [60000 + 900 * (i % 7) for i in range(measured)]
        se["upload"] = [-1] * (60 - measured) + [4000 + 300 * (i % 3) for i in range(measured)]
    return e


def check_charts_drawn_at_once(p, host, lang):
    """The overview's charts draw what the program just sent, once the page
    has it: the network overview's lines (the uplink's, new to them) to the
    end of the time axis, where the newest values are, and the entry
    latency bars at the figures the chips beside them give. The program
    sends these several times a second, so a chart that eases into each
    payload never shows the newest one."""
    chips = lambda: p.text(p.testid("entry-rtts")).translate(str.maketrans("۰۱۲۳۴۵۶۷۸۹", "0123456789"))
    bars = lambda: p.js("return document.querySelector('[data-testid=latency-chart]').dataset.bars")

    def taken(what, cond):
        host.round_trip(p)
        p.wait(what, cond, 10)
        # The page's effects and a frame after the render that took them: a
        # chart draws on its canvas when given its data.
        p.d.execute_async_script("var done = arguments[arguments.length - 1];"
                                 "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0)))")

    host.emit("overview", program_overview(8))
    host.emit("iface-entry-rtt", {"eth0|n1|ipv4|udp": 10.0, "eth0|n2|ipv4|udp": 40.0})
    taken("the payloads on the page", lambda: "vkr0" in p.text(p.testid("quality")) and "40" in chips() and bars() == "2")
    for chart in ("overview-latency", "overview-traffic"):
        check(line_at_end(p, chart), lang + ": %s draws the newest values at the end of its time axis" % chart)
    # The same two entries measured anew.
    host.emit("iface-entry-rtt", {"eth0|n1|ipv4|udp": 60.0, "eth0|n2|ipv4|udp": 15.0})
    taken("the new entry times on the page", lambda: "60" in chips() and "15" in chips())
    first, second = bar_heights(p, "latency-chart", 2)
    check(second > 0 and abs(first / second - 4) < 0.3,
          lang + ": the entry bars stand at 60 and 15 ms: heights %d and %d px" % (first, second))


def check_console_seen(p):
    """The console check itself sees an error the page logs."""
    p.js("console.error('velkor console check')")
    seen = []
    end = time.time() + 10
    while time.time() < end and not any("velkor console check" in e for e in seen):
        seen += console_errors(p)
        time.sleep(0.1)
    check(any("velkor console check" in e for e in seen), p.lang + ": the console check sees console errors")
    others = [e for e in seen if "velkor console check" not in e]
    check(not others, "%s: console errors at the start:\n  %s" % (p.lang, "\n  ".join(others[:20])))


def check_console(p, where=""):
    """Every walk ends without a console error or unhandled rejection."""
    errors = console_errors(p)
    failed = getattr(p, "failed_loads", [])  # none kept when the console could not be read at all
    loads = "\n  failed loads before it:\n  " + "\n  ".join(failed) if errors and failed else ""
    check(not errors, "%s: console errors%s:\n  %s%s" % (p.lang, " " + where if where else "", "\n  ".join(errors[:20]), loads))


def check_contract(host, where=""):
    """The stand-in answered and sent only what the contract allows."""
    with host.lock:
        problems, host.shape_problems = host.shape_problems, []
    check(not problems, "fake host outside the contract%s:\n  %s" % (" " + where if where else "", "\n  ".join(sorted(set(problems))[:20])))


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
        # Kept values and measured ones under the kept floor; never 500 ms or more.
        check("42" in rtts and "19" in rtts and "500" not in rtts, lang + ": entry RTTs shown: %r" % rtts)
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

        # 3. An existing account signs in with its password.
        st = fakehost.State(driver=True, client_settings={"language": lang}, optimize=optimize[-1:])
        host = fakehost.FakeHost(args.dist, runtime, ids, st)
        p.next_case(host)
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
            # On 403 the account client opens the sign-in page at once, while
            # the start's reset is still on its way to clearing the data.
            reset = lambda: "ClearOfflineData" in host.names_called(mark) and "StopService" in host.names_called(mark)
            p.wait("the reset after %d" % status, reset, 20)
            names = host.names_called(mark)
            check(reset(), lang + ": %d resets: %s" % (status, names))
            check(not p.js("return window.__velkorCalls.some(c => c.method === 'StartProxy')"), lang + ": no capture after %d" % status)
            script("/data", 0)
            sign_in_password(p, "player@example.test", "hunter22")
            p.click("sign-in")
            p.wait("overview again", lambda: p.has('[data-page="overview"]'), 20)
            st.identity = ""

        # 6. Cancel during the service reload.
        st = fakehost.State(driver=True, reload_hold=threading.Event(), client_settings={"language": lang})
        host = fakehost.FakeHost(args.dist, runtime, ids, st)
        p.next_case(host)
        p.open()
        p.wait("cancel button", lambda: "ReloadService" in host.names_called() and p.has(p.testid("cancel")))
        p.click("cancel")
        p.wait("cancelled", lambda: p.has(p.testid("retry")))
        # The reload answers now; nothing may follow it (the page would ask
        # for the local proxy at once).
        st.reload_hold.set()
        p.wait("the reload answered", lambda: "ReloadService" in host.answered)
        host.round_trip(p)
        p.shot("cancelled")
        names = host.names_called()
        logged = p.js("return window.__velkorCalls.map(c => c.method)") or []
        check("CancelConnect" in names and "IsLocalProxyRunning" not in names + logged, lang + ": cancel: %s" % names)
        check(p.route() == "#/start-service", lang + ": cancel stays on the start page")

        # 7. A local proxy that is not up after 8 s.
        st = fakehost.State(driver=True, proxy_comes_up=False, client_settings={"language": lang})
        host = fakehost.FakeHost(args.dist, runtime, ids, st)
        p.next_case(host)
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


def calls_of(host, method, since=0):
    with host.lock:
        return [c["args"] for c in host.calls[since:] if c["method"] == method]


def set_visible(p, visible):
    p.js("Object.defineProperty(document, 'visibilityState', {value: %s, configurable: true});"
         "document.dispatchEvent(new Event('visibilitychange'))" % json.dumps("visible" if visible else "hidden"))


def go(p, route, page):
    p.js("location.hash = %s" % json.dumps("#" + route))
    return p.wait("page %s" % route, lambda: p.has('[data-page="%s"]' % page), 15)


def walk(lang, args, fakehost):
    """Every user and admin page, with the page's calls and live events."""
    from selenium.webdriver.common.keys import Keys
    work = tempfile.mkdtemp(prefix="vkwalk-")
    ids = os.path.join(ROOT, "src/desktop/shell/bound_ids.ts")
    runtime = os.path.join(ROOT, "src/desktop/platform/runtime.js")
    done = {"probe_total": 4, "probe_completed": 4, "verify_total": 2, "verify_completed": 2, "is_complete": True, "phase": "done"}
    try:
        st = fakehost.State(driver=True, client_settings={"language": lang}, optimize=[done])
        host = fakehost.FakeHost(args.dist, runtime, ids, st)
        p = Page(host, args.shots, lang, os.path.join(work, "profile"))
        p.open()
        check_console_seen(p)
        check_sign_in_focus(p)
        sign_in_password(p, "player@example.test", "hunter22")
        p.click("sign-in")
        p.wait("overview", lambda: p.has('[data-page="overview"]'), 20)

        # Overview: the player's tag (never the e-mail), suggestions, the
        # network overview from its payload.
        p.wait("suggestions", lambda: p.has(p.testid("suggestions") + " " + p.testid("title-3")))
        shown = p.js("return [...document.querySelectorAll('[data-testid=suggestions] [data-testid^=title-]')].map(e => e.dataset.testid)")
        check(shown == ["title-3", "title-2"], lang + ": suggestions without the active title: %s" % shown)
        check(p.text(p.testid("player-name")) == "Kestrel" and "@" not in p.text(p.testid("drawer") + " ~ div"),
              lang + ": the player's tag: %r" % p.text(p.testid("player-name")))
        p.wait("overview chart", lambda: p.js("var e = document.querySelector('[data-testid=overview-latency]'); return e && e.dataset.series == '2' && !!e.querySelector('canvas')"))
        check(calls_of(host, "DetectedTitles") and any(a[1] == "1m" for a in calls_of(host, "SetOverviewRange")), lang + ": overview calls")
        check_charts_drawn_at_once(p, host, lang)
        check(p.has(p.testid("drawer")) and not p.has(p.testid("admin-tools")), lang + ": drawer without admin tools")
        # The frame: presence from the busiest game connection, interface
        # rows by sequence number, notices.
        game = "Arena Clash" if lang == "en" else "نبرد آرنا"
        p.wait("presence", lambda: any(a and a[0] and a[0].get("details") == game for a in calls_of(host, "SetDiscordPresence")))
        sent = [a[0] for a in calls_of(host, "SetDiscordPresence") if a and a[0] and a[0].get("details") == game][-1]
        check(sent["state"] in ("Frankfurt · 42 ms",) and sent["startMs"] > 0, lang + ": presence %s" % sent)
        host.emit("iface-optimize", {"name": "eth0", "seq": 2, "state": "probing", "completed": 1, "total": 4, "progress": 25, "reachable": 0})
        host.emit("iface-optimize", {"name": "eth0", "seq": 1, "state": "done", "completed": 4, "total": 4, "progress": 100, "best_ms": 9, "reachable": 3})
        p.wait("interface row", lambda: p.has(p.testid("iface-row-eth0")))
        time.sleep(0.3)
        row = p.text(p.testid("iface-row-eth0"))
        check("1" in row and "4" in row and "9" not in row, lang + ": an older row is ignored: %r" % row)
        host.emit("traffic-takeover", {"active": True, "adapter": "OtherVPN", "route": True, "dns": False})
        host.emit("connection-rejected", {"profile_id": "p1", "title_id": "1", "code": "no_route", "network": "udp"})
        p.wait("notices", lambda: p.has(p.testid("takeover-notice")) and ("Game servers" if lang == "en" else "سرورهای بازی") in p.text(p.testid("rejected-notice")))
        p.settle()
        p.shot("page-overview")
        # The title bar: the window's own controls, the maximised state read
        # again on "WindowMaximised", a drag from the bar but not from its
        # buttons.
        label = lambda: p.js("return document.querySelector('[data-testid=win-max]').getAttribute('aria-label')")
        before = label()
        mark = host.mark()
        p.click("win-max")
        p.wait("restore label", lambda: label() != before)
        p.js("document.querySelector('[data-testid=title-bar]').dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0}))")
        p.js("document.querySelector('[data-testid=win-min]').dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0}))")
        p.click("win-min")
        close_with_notice(p, lang)
        p.wait("window controls", lambda: "window:close" in host.names_called(mark))
        got = [n for n in host.names_called(mark) if n.startswith("window:")]
        check(got == ["window:toggle-maximise", "window:is-maximised", "window:drag", "window:minimise", "window:close"],
              lang + ": title bar controls: %s" % got)
        p.click("win-max")
        p.wait("maximise label again", lambda: label() == before)
        # The updater's progress: the download bar, then the restart offer.
        st.update = dict(st.update, state="available", version="0.2.0")
        host.emit("update-progress", {"state": "available", "received": 0, "size": 0})
        host.emit("update-progress", {"state": "available", "received": 500, "size": 1000})
        p.wait("download bar", lambda: ("50" in p.text(p.testid("update-download")) or "۵۰" in p.text(p.testid("update-download")))
               and "0.2.0" in p.text(p.testid("update-download")).translate(str.maketrans("۰۱۲۳۴۵۶۷۸۹", "0123456789")))
        p.shot("update-download")
        st.update = dict(st.update, state="ready")
        host.emit("update-progress", {"state": "ready", "received": 0, "size": 0})
        p.wait("restart offer", lambda: p.has(p.testid("update-notice") + " button") and not p.has(p.testid("update-download")))
        p.shot("update-ready")
        mark = host.mark()
        p.click("activate-3")
        p.wait("activation saved", lambda: any(a and a[0].get("active") is True and str(a[0].get("titleId")) == "3"
                                               for a in calls_of(host, "SaveTitleState", mark)))

        # Apps and games: found titles first, categories, search.
        mark = host.mark()
        go(p, "/titles", "titles")
        p.wait("catalogue", lambda: p.has(p.testid("section-games") + " " + p.testid("row-4")))
        games = p.js("return [...document.querySelectorAll('[data-testid=section-games] [data-testid^=row-]')].map(e => e.dataset.testid)")
        check(sorted(games[:2]) == ["row-1", "row-3"] and games[2:] == ["row-4"], lang + ": found titles first: %s" % games)
        check(p.has(p.testid("section-other") + " " + p.testid("row-2")), lang + ": apps apart from games")
        chips = p.text(p.testid("filters"))
        # A category by its name in the window's language.
        shooter, racing = ("Shooter", "Racing") if lang == "en" else ("تیراندازی", "مسابقه")
        check(shooter in chips and racing in chips, lang + ": category filters %r" % chips)
        check(calls_of(host, "DetectedTitles", mark) and calls_of(host, "GetTitleStates", mark), lang + ": titles page calls")
        p.shot("page-titles")

        # One title: the chart watch while shown, an empty range when hidden.
        mark = host.mark()
        go(p, "/title/1", "title")
        p.wait("diagram", lambda: len(p.js("return document.querySelectorAll('[data-testid=diagram-route]')") or []) == 2)
        check(["p1", "1m", "", ""] in calls_of(host, "WatchProfileChart", mark), lang + ": WatchProfileChart 1m: %s" % calls_of(host, "WatchProfileChart", mark))
        check(calls_of(host, "VisitTitle", mark) == [["1"]], lang + ": one visit: %s" % calls_of(host, "VisitTitle", mark))
        check(p.text(p.testid("changelog-badge")).strip().endswith(("1", "۱")), lang + ": changelog badge %r" % p.text(p.testid("changelog-badge")))
        hops = p.js("return [...document.querySelectorAll('[data-testid=diagram-route]')].map(e => e.textContent)")
        check(("Frankfurt (\u2066198.51.100.1\u2069)" if lang == "fa" else "Frankfurt (198.51.100.1)") in hops[0],
              lang + ": a hop by its node's city and address: %r" % hops)
        check("Istanbul" in hops[1], lang + ": every hop of a route: %r" % hops)
        chart = fakehost._profile_chart(st, ["p1", "1m"])
        chart["latency"]["series"].append({"key": "eth0 · Dubai", "label": "eth0 · Dubai", "points": [60] * 20})
        host.emit("profile-chart", chart)
        p.wait("live chart event", lambda: p.js("return document.querySelector('[data-testid=profile-latency]').dataset.series") == "3")
        host.emit("relay-path", {"id": "e1", "kind": "route-swapped", "profile_id": "p1", "is_tcp": False})
        p.wait("route protection", lambda: p.has(p.testid("protected")))
        p.shot("page-title")
        hidden = host.mark()
        set_visible(p, False)
        p.wait("watch stopped when hidden", lambda: ["p1", "", "", ""] in calls_of(host, "WatchProfileChart", hidden))
        set_visible(p, True)
        p.wait("watch again when shown", lambda: ["p1", "1m", "", ""] in calls_of(host, "WatchProfileChart", hidden))

        # The remaining user pages.
        pages = [
            ("/connections", "connections", lambda: "game.example" in p.text(p.testid("group-1")) and "match.example" in p.text(p.testid("refused"))
             and "match.example" not in p.text(p.testid("group-1")), []),
            ("/monitoring", "monitoring", lambda: p.has(p.testid("iface-eth0")) and "Frankfurt" in p.text(p.testid("directory")),
             ["SetNetworkMonitorRange", "GetServerDirectory"]),
            ("/monitoring/eth0", "interface-monitor", lambda: "fra-1" in p.text(p.testid("iface-servers")), ["SetInterfaceMonitorRange"]),
            ("/monitoring/location/DE%7Cfrankfurt", "location-monitor", lambda: "Frankfurt" in p.text('[data-page="location-monitor"]'), ["SetLocationMonitor"]),
            ("/multi-internet", "multi-internet", lambda: p.has(p.testid("adapter-eth0")), ["SetInterfaceMonitorRange"]),
            ("/network-map", "network-map", lambda: p.js("var e = document.querySelector('[data-testid=world-map]'); return e && e.dataset.points == '3' && !!e.querySelector('canvas')"), []),
            ("/settings", "settings", lambda: "0.1.0-dev" in p.text(p.testid("version")), ["GetVersion"]),
            ("/profile", "profile", lambda: "42" in p.text(p.testid("account-id")), []),
            ("/console", "console", lambda: len(p.js("return document.querySelectorAll('[data-testid=soon]')") or []) == 3, []),
        ]
        for route, page, ready, methods in pages:
            mark = host.mark()
            go(p, route, page)
            p.wait("content of " + route, ready)
            names = host.names_called(mark)
            for m in methods:
                check(m in names, lang + ": %s calls %s: %s" % (route, m, names))
            p.settle()
            p.shot("page-" + page)
        check(["DE|frankfurt", "1m"] == calls_of(host, "SetLocationMonitor")[0][1:3], lang + ": location monitor key and range")

        # Internet status: each figure of the summary says what it is, and
        # an interface's chart runs on clock time, as the other charts do.
        go(p, "/monitoring", "monitoring")
        p.wait("the interface's chart", lambda: p.has(p.testid("iface-chart-eth0")))
        check(p.js("return document.querySelector('[data-testid=iface-chart-eth0]').dataset.dated") == "1",
              lang + ": the interface's chart is dated")
        labels = {"en": ("Score", "Online"), "fa": ("امتیاز", "برخط")}[lang]
        check(labels[0] in p.text(p.testid("summary-score")) and labels[1] in p.text(p.testid("summary-online")),
              lang + ": the summary's figures are named: %r" % p.text(p.testid("summary")))
        p.js("document.querySelector('[data-testid=summary]').scrollIntoView({block: 'start'})")
        p.settle()
        p.shot("monitoring-interface-chart")

        # A connection's details: its mode and legs in words, not its record.
        go(p, "/connections", "connections")
        p.wait("connection row", lambda: p.js("var r = document.querySelector('[data-testid=group-1] tbody tr'); if (r) r.click(); return !!r"))
        p.wait("connection legs", lambda: "Frankfurt" in p.text(p.testid("connection-leg")))
        check("{" not in p.text(p.testid("connection-details")), lang + ": details in words: %r" % p.text(p.testid("connection-details")))
        p.shot("connection-details")

        # A call that fails outside the start-up: a short message, gone after 2 s.
        go(p, "/settings", "settings")
        st.fail.add("ClearDNSCache")
        # When the message came and went, by the page's own clock: a loaded
        # host only makes the front end's 2 s timer fire later.
        p.js("""window.__msgShown = null; window.__msgGone = null;
            new MutationObserver(() => {
              const e = document.querySelector('[data-testid="message"]'), on = !!(e && e.innerText);
              if (on && window.__msgShown === null) window.__msgShown = performance.now();
              if (!on && window.__msgShown !== null && window.__msgGone === null) window.__msgGone = performance.now();
            }).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});""")
        p.click("clear-dns")
        p.wait("failure message", lambda: p.text(p.testid("message")))
        text = p.text(p.testid("message"))
        if lang == "en":
            check("still starting" in text, "en: translated failure message %r" % text)
        p.shot("message")
        p.wait("message gone", lambda: p.js("return window.__msgGone") is not None, 20)
        shown = p.js("return window.__msgGone - window.__msgShown") or 0
        check(shown >= 1900, lang + ": the message stays about 2 s (%d ms)" % shown)
        st.fail.clear()

        # Profile: the gamer tag.
        go(p, "/profile", "profile")
        el = p.d.find_element("css selector", p.testid("profile-tag"))
        el.send_keys(Keys.CONTROL, "a")
        el.send_keys(Keys.DELETE)
        el.send_keys("Kestrel2")
        p.click("profile-tag-save")
        p.wait("SetGamerTag", lambda: ["Kestrel2"] in calls_of(host, "SetGamerTag"))

        # Help: the tickets popup over the overview.
        mark = host.mark()
        go(p, "/help/t1", "overview")
        p.wait("tickets popup", lambda: p.has(p.testid("ticket-thread")) and "how can we help" in p.text(p.testid("tickets-popup")))
        check(calls_of(host, "GetTicketWindow", mark)[:1] and calls_of(host, "GetTicketWindow", mark)[0][0] == "t1"
              and ["chat"] in calls_of(host, "SetHelpCenterView", mark), lang + ": ticket calls")
        p.shot("page-help")
        p.js("document.querySelector('.MuiBackdrop-root').click()")
        p.wait("popup closed", lambda: ["closed"] in calls_of(host, "SetHelpCenterView", mark))

        # Bandwidth control: watching with the window's visibility, live
        # snapshots, the gaming state.
        mark = host.mark()
        go(p, "/bandwidth-control", "bandwidth")
        p.wait("applications", lambda: len(p.js("return document.querySelectorAll('[data-testid=app-row]')") or []) == 2)
        watches = calls_of(host, "SetAppTrafficWatch", mark)
        check(len(watches) == 1 and watches[0][1] is True, lang + ": one watch: %s" % watches)
        first = watches[0][0] if watches else ""
        check(calls_of(host, "GetAppInfo", mark) and calls_of(host, "Gaming", mark), lang + ": app info and gaming asked")
        snap = fakehost.app_snapshot(False)
        snap["apps"][0]["download_speed"] = 3 << 20
        host.emit("app-traffic", snap)
        p.wait("live snapshot", lambda: "3.0 MB/s" in p.text(p.testid("apps")) or "۳.۰ MB/s" in p.text(p.testid("apps")))
        host.emit("gaming-state", True)
        p.wait("gaming", lambda: p.text(p.testid("gaming")) in ("Gaming", "در حال بازی"))
        p.shot("page-bandwidth")
        set_visible(p, False)
        p.wait("unwatched when hidden", lambda: [first, False] in calls_of(host, "SetAppTrafficWatch", mark))
        set_visible(p, True)
        p.wait("watched when shown", lambda: calls_of(host, "SetAppTrafficWatch", mark)[-1] == [first, True])
        # A second window: a watcher of its own.
        main_tab = p.d.current_window_handle
        p.d.switch_to.new_window("tab")
        p.d.get(p.base + "#/bandwidth-control")
        p.wait("second window", lambda: len(p.js("return document.querySelectorAll('[data-testid=app-row]')") or []) == 2, 20)
        names = {a[0] for a in calls_of(host, "SetAppTrafficWatch", mark) if a[1]}
        check(len(names) == 2, lang + ": two windows, two watchers: %s" % names)
        check(bool(st.traffic_watchers), lang + ": a watcher stays registered")
        p.d.close()
        p.d.switch_to.window(main_tab)
        set_visible(p, True)
        leave = host.mark()
        go(p, "/overview", "overview")
        p.wait("unwatched when left", lambda: [first, False] in calls_of(host, "SetAppTrafficWatch", leave))

        # The latency overlay's page: the carried game's ping, as the title
        # page words it, and its profile's chart.
        mark = host.mark()
        go(p, "/latency-overlay", "latency-overlay")
        p.wait("overlay latency", lambda: "42" in p.text(p.testid("overlay-latency")) or "۴۲" in p.text(p.testid("overlay-latency")))
        p.wait("the game's chart in the overlay", lambda: calls_of(host, "WatchProfileChart", mark)[:1] == [["p1", "1m", "", ""]])
        p.shot("page-latency-overlay")
        check_overlay_labels(p)

        go(p, "/overview", "overview")
        check_exit_cancel(p, host)

        # Admin pages without admin tools: the overview, no watcher.
        mark = host.mark()
        go(p, "/admin/traffic", "overview")
        time.sleep(1)
        check(p.route() == "#/overview" and not calls_of(host, "SetAllTrafficWatch", mark),
              lang + ": /admin/traffic without admin tools: %s %s" % (p.route(), host.names_called(mark)))

        # With admin tools: every admin page, in English.
        st.admin = True
        p.open("/admin/connections")
        admin = [
            ("/admin/connections", "admin-connections", "game.example", ["GetTitles", "GetProfiles", "GetNodes"]),
            ("/admin/dead", "admin-dead", "198.51.100.9", ["GetDeadServers"]),
            ("/admin/dns", "admin-dns", "game.example", ["GetDNSQueries"]),
            ("/admin/drafter", "admin-drafter", "Arena draft", ["GetProfileDrafts", "GetNodeGroups"]),
            ("/admin/insights", "admin-insights", "Statistics", []),
            ("/admin/live", "admin-live", "fra-1", ["GetNodes"]),
            ("/admin/logs", "admin-logs", "service started", []),
            ("/admin/path-pings", "admin-path-pings", "n3", ["ListPathPings"]),
            ("/admin/relays", "admin-relays", "fra-1", ["GetRoutes"]),
            ("/admin/routes", "admin-routes", "203.0.113.7", []),
            ("/admin/traffic", "admin-traffic", "game.example", ["SetAllTrafficWatch"]),
        ]
        for route, page, text, methods in admin:
            mark = host.mark()
            if route != "/admin/connections":
                go(p, route, page)
            else:
                p.wait("admin page", lambda: p.has('[data-page="%s"]' % page), 20)
            if route == "/admin/routes":
                host.emit("routes", ROUTES)
            p.wait("content of " + route, lambda: text.lower() in p.text('[data-page="%s"]' % page).lower())
            names = host.names_called(mark)
            for m in methods:
                check(m in names, lang + ": %s calls %s: %s" % (route, m, names))
            check(p.js("return document.documentElement.lang") == "en" and p.js("return getComputedStyle(document.querySelector('[data-page]')).direction") == "ltr",
                  lang + ": %s in English, left to right" % route)
            p.settle()
            p.shot(page)
        check([a for a in calls_of(host, "SetAllTrafficWatch") if a[1]], lang + ": the admin traffic watcher")

        # A relay's candidate paths as rows; its probe hands the program the
        # paths themselves (the host refuses anything else).
        mark = host.mark()
        go(p, "/admin/relays", "admin-relays")
        p.wait("the relay's paths", lambda: "203.0.113.40 → 198.51.100.1" in p.text(p.testid("relay-paths-n1")))
        check(p.js("var c = document.querySelector('[data-testid=relay-n1]');"
                   " return c.scrollWidth <= c.clientWidth + 1"), lang + ": the relay's panel holds its paths")
        p.click("probe-routes-n1")
        p.wait("the probe sent", lambda: calls_of(host, "ProbeNodeRoutes", mark))
        sent = calls_of(host, "ProbeNodeRoutes", mark)[0][0]
        check([h["ip"] for h in sent[0]["hops"]] == ["203.0.113.40", "198.51.100.1"] and len(sent) == 2,
              lang + ": Probe routes sends the relay's paths: %r" % sent)
        p.settle()
        p.shot("admin-relays-paths")

        # The DNS log by profile: the queries that profile's rule decided.
        go(p, "/admin/dns", "admin-dns")
        p.wait("both queries", lambda: "news.example" in p.text(p.testid("admin-table")))
        p.js("document.querySelector('[data-page=admin-dns] [role=combobox]').dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0}))")
        p.wait("profile picked", lambda: p.js("var o = [...document.querySelectorAll('[role=option]')].find(e => e.textContent == 'Game servers');"
                                              " if (o) o.click(); return !!o"))
        p.wait("the profile's queries", lambda: "news.example" not in p.text(p.testid("admin-table")))
        check("game.example" in p.text(p.testid("admin-table")) and "Game servers" in p.text(p.testid("admin-table")),
              lang + ": the profile's queries: %r" % p.text(p.testid("admin-table")))

        # The drafter: a preview, a saved draft and a capture, each taken by
        # the program's decoder (a failure would show as a message).
        mark = host.mark()
        go(p, "/admin/drafter", "admin-drafter")
        p.type("draft-name", "Road draft")
        p.type("draft-program", "C:\\Games\\Road\\roadkings.exe")
        p.click("draft-preview")
        p.wait("draft preview", lambda: p.text(p.testid("draft-preview-result")) == "1 of 1 connections taken")
        p.click("draft-save")
        p.wait("draft saved", lambda: "Road draft" in p.text(p.testid("admin-table")))
        saved = (calls_of(host, "SaveProfileDraft", mark) or [[{}]])[-1][0]
        check(saved.get("name") == {"en": "Road draft"} and json.loads(saved.get("rule") or "null") ==
              {"version": 1, "rules": [{"process_path": ["C:\\Games\\Road\\roadkings.exe"]}]}, lang + ": the saved draft %r" % saved)
        p.click("draft-capture")
        p.wait("capture running", lambda: p.text(p.testid("draft-capture")).lower() == "stop capture")
        p.click("draft-capture")
        p.wait("capture stopped", lambda: "StopDraftCapture" in host.names_called(mark))
        p.shot("admin-drafter-saved")
        st.admin = False

        # A title page opened before the application is ready records its
        # visit once ready.
        st.connected = st.capture = False
        st.optimize = [{"probe_total": 4, "probe_completed": 1, "verify_total": 2, "verify_completed": 0, "phase": "probe"}] * 12 + [done]
        mark = host.mark()
        p.open("/title/3")
        p.wait("title page before ready", lambda: p.has('[data-page="title"]'), 20)
        p.wait("optimising", lambda: "GetOptimizeProgress" in host.names_called(mark))
        check(not calls_of(host, "VisitTitle", mark), lang + ": no visit before ready")
        p.shot("title-before-ready")
        p.wait("visit once ready", lambda: calls_of(host, "VisitTitle", mark), 20)
        time.sleep(0.5)
        names = host.names_called(mark)
        check(calls_of(host, "VisitTitle", mark) == [["3"]] and names.index("ClearDNSCache") < names.index("VisitTitle"),
              lang + ": one visit after ready: %s" % names)
        p.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def close_with_notice(p, lang):
    """The first close says that the program keeps running in the tray; a
    press on its button closes the window."""
    p.click("win-close")
    p.wait("close notice", lambda: p.has(p.testid("close-window")))
    if lang == "en":
        check("keeps Velkor running in the tray" in p.text(p.testid("close-notice")), "en: close notice: %r" % p.text(p.testid("close-notice")))
    p.click("close-window")
    p.wait("close notice gone", lambda: not p.has(p.testid("close-window")))


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--dist", required=True)
    a.add_argument("--shots", required=True)
    a.add_argument("--account-api", required=True)
    a.add_argument("--langs", default="en,fa")
    a.add_argument("--only", choices=["all", "start", "pages"], default="all")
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
                    "log_level": "debug", "name": "Sam", "gamer_tag": "Kestrel"}], f)
    args.log = os.path.join(work, "requests.log")
    api = subprocess.Popen([sys.executable, args.account_api, "--listen", ACCOUNT, "--accounts", accounts,
                            "--otp", OTP, "--log", args.log], stdout=subprocess.PIPE, text=True)
    try:
        if api.stdout.readline().strip() != "listening":
            print("the account API did not start")
            return 1
        for lang in args.langs.split(","):
            if args.only != "pages":
                run(lang, args, fakehost)
            if args.only != "start":
                walk(lang, args, fakehost)
        log = open(args.log).read()
        for path in ["/check", "/otp", "/register", "/token", "/data"] if args.only != "pages" else ["/token", "/data"]:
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

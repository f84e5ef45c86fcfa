#!/usr/bin/python3
"""bench/run frontend's measurements (run.sh runs it in a namespace)."""
import argparse, gzip, json, os, re, shutil, statistics, subprocess, sys, tempfile, time


def initial_js(dist):
    html = open(os.path.join(dist, "index.html")).read()
    refs = re.findall(r'<script[^>]+src="([^"]+\.js)"', html) + re.findall(r'<link[^>]+rel="modulepreload"[^>]+href="([^"]+)"', html)
    total = 0
    for r in refs:
        total += len(gzip.compress(open(os.path.join(dist, r.lstrip("./")), "rb").read(), 9))
    every = 0
    for base, _, files in os.walk(os.path.join(dist, "assets")):
        for f in files:
            if f.endswith(".js"):
                every += len(gzip.compress(open(os.path.join(base, f), "rb").read(), 9))
    return total, every


def browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--window-size=1100,760", "--user-data-dir=" + profile]:
        o.add_argument(a)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)


def first_paint(url, work, i):
    profile = os.path.join(work, "p%d" % i)
    d = browser(profile)
    try:
        d.get(url)
        end = time.time() + 20
        while time.time() < end:
            v = d.execute_script("var e = performance.getEntriesByName('first-contentful-paint'); return e.length ? e[0].startTime : null")
            if v is not None:
                return float(v)
            time.sleep(0.05)
        raise RuntimeError("no first contentful paint for " + url)
    finally:
        d.quit()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--dist", required=True)
    a.add_argument("--minimal", required=True)
    a.add_argument("--root", required=True)
    a.add_argument("--loads", type=int, default=10)
    args = a.parse_args()
    sys.path.insert(0, os.path.join(args.root, "web/e2e"))
    import fakehost
    ids = os.path.join(args.root, "src/desktop/shell/bound_ids.ts")
    runtime = os.path.join(args.root, "src/desktop/platform/runtime.js")
    work = tempfile.mkdtemp(prefix="vkbf-")
    try:
        start_js, all_js = initial_js(args.dist)
        print("initial_js_gzip_kb: %.1f" % (start_js / 1024))
        print("initial_js_budget_kb: 250")
        print("all_js_gzip_kb: %.1f" % (all_js / 1024))
        minimal_js, _ = initial_js(args.minimal)
        print("minimal_js_gzip_kb: %.1f" % (minimal_js / 1024))

        # The engine still starting: its reload answers after 400 ms.
        ours = fakehost.FakeHost(args.dist, runtime, ids, fakehost.State(driver=True, reload_delay=0.4))
        minimal = fakehost.FakeHost(args.minimal, runtime, ids, fakehost.State())
        ours_fcp, minimal_fcp = [], []
        for i in range(args.loads):  # alternating, so a busy moment hits both
            minimal_fcp.append(first_paint("http://127.0.0.1:%d/" % minimal.port, work, 2 * i))
            ours_fcp.append(first_paint("http://127.0.0.1:%d/?window=main#/start-service" % ours.port, work, 2 * i + 1))
        m_ours, m_min = statistics.median(ours_fcp), statistics.median(minimal_fcp)
        print("start_page_fcp_ms_median: %.1f" % m_ours)
        print("minimal_page_fcp_ms_median: %.1f" % m_min)
        print("fcp_limit_ms (2x minimal): %.1f" % (2 * m_min))

        # The overview's first chart after "application ready": a signed-in
        # start through the test account API.
        accounts = os.path.join(work, "accounts.json")
        json.dump([{"entry": "bench@example.test", "password": "bench-pass", "id": 1}], open(accounts, "w"))
        api = subprocess.Popen([sys.executable, os.path.join(args.root, "tools/accountapi/server.py"), "--listen",
                                "127.0.0.100:9639", "--accounts", accounts], stdout=subprocess.PIPE, text=True)
        try:
            api.stdout.readline()
            st = fakehost.State(driver=True, optimize=[{"is_complete": True, "probe_total": 1, "probe_completed": 1}])
            host = fakehost.FakeHost(args.dist, runtime, ids, st)
            d = browser(os.path.join(work, "chart"))
            try:
                d.get("http://127.0.0.1:%d/?window=main#/start-service" % host.port)

                def wait(js, seconds=30):
                    end = time.time() + seconds
                    while time.time() < end:
                        v = d.execute_script(js)
                        if v:
                            return v
                        time.sleep(0.05)
                    raise RuntimeError("timed out: " + js)

                wait("return !!document.querySelector('[data-testid=entry]')")
                d.find_element("css selector", "[data-testid=entry]").send_keys("bench@example.test")
                wait("var b = document.querySelector('[data-testid=continue]'); if (!b || b.disabled) return false; b.click(); return true")
                wait("return !!document.querySelector('[data-testid=password]')")
                d.find_element("css selector", "[data-testid=password]").send_keys("bench-pass")
                wait("var b = document.querySelector('[data-testid=sign-in]'); if (!b || b.disabled) return false; b.click(); return true")
                chart = wait("return window.__velkorFirstChart || null")
                ready = wait("var e = performance.getEntriesByName('velkor-app-ready'); return e.length ? e[0].startTime : null")
                print("overview_first_chart_after_ready_ms: %.1f" % (float(chart) - float(ready)))
            finally:
                d.quit()
        finally:
            api.terminate()
            api.wait(5)
        print("ratio: %.3f" % (m_min / m_ours))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

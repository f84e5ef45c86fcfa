#!/usr/bin/python3
"""Opens a page in headless Chromium and waits, over the browser's debugging
protocol, until an expression on the page is true; prints the page's text.

chromium_page.py URL EXPRESSION PROFILE_DIR [SECONDS [REPORT]]
REPORT is an expression whose value is printed in place of the page's text.
Exit status 0 when the expression became true, 1 otherwise."""
import asyncio, json, re, subprocess, sys, time, urllib.request

import websockets


async def main():
    url, expression, profile = sys.argv[1], sys.argv[2], sys.argv[3]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 60
    report = sys.argv[5] if len(sys.argv) > 5 else "document.body ? document.body.innerText : ''"
    proc = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--remote-debugging-port=0", "--user-data-dir=" + profile, url],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        port = None
        deadline = time.time() + seconds
        while port is None and time.time() < deadline:
            line = proc.stderr.readline()
            if not line:
                break
            m = re.search(r"DevTools listening on ws://127\.0\.0\.1:(\d+)/", line)
            if m:
                port = int(m.group(1))
        if port is None:
            print("no debugging port")
            return 1
        target = None
        while target is None and time.time() < deadline:
            pages = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port))
            target = next((p for p in pages if p.get("type") == "page" and p.get("webSocketDebuggerUrl")), None)
            if target is None:
                await asyncio.sleep(0.1)
        async with websockets.connect(target["webSocketDebuggerUrl"], max_size=None) as ws:
            seq = 0

            async def evaluate(expr):
                nonlocal seq
                seq += 1
                await ws.send(json.dumps({"id": seq, "method": "Runtime.evaluate",
                                          "params": {"expression": expr, "returnByValue": True}}))
                while True:
                    reply = json.loads(await ws.recv())
                    if reply.get("id") == seq:
                        return reply.get("result", {}).get("result", {}).get("value")

            done = False
            while time.time() < deadline:
                if await evaluate(expression) is True:
                    done = True
                    break
                await asyncio.sleep(0.1)
            print(await evaluate(report))
            return 0 if done else 1
    finally:
        proc.kill()
        proc.wait()


sys.exit(asyncio.run(main()))

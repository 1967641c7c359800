"""Opens a local HTML page in headless Chromium through its DevTools protocol
and reports what a reader would meet: images that did not load, console
errors, uncaught exceptions, failed loads. Optionally saves a screenshot.

usage: page_in_chromium.py PAGE.html [SCREENSHOT.png]
Prints one JSON object; exits 0 when the page is clean, 1 when not, 77 when
Chromium or python3-websockets is missing.
"""

import asyncio
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

try:
    import websockets
except ImportError:
    print(json.dumps({"missing": "python3-websockets"}))
    sys.exit(77)


async def inspect(port_file, page, shot):
    with open(port_file) as f:
        port, path = f.read().split("\n")[:2]
    # Chromium's own messages can be large (a screenshot is one).
    async with websockets.connect(f"ws://127.0.0.1:{port}{path}", max_size=None) as ws:
        ids = iter(range(1, 1 << 30))
        events, pending = [], {}

        async def call(method, params=None, session=None):
            n = next(ids)
            msg = {"id": n, "method": method, "params": params or {}}
            if session:
                msg["sessionId"] = session
            await ws.send(json.dumps(msg))
            while True:
                reply = json.loads(await ws.recv())
                if reply.get("id") == n:
                    if "error" in reply:
                        raise RuntimeError(f"{method}: {reply['error']}")
                    return reply.get("result", {})
                events.append(reply)

        target = (await call("Target.createTarget", {"url": "about:blank"}))["targetId"]
        session = (await call("Target.attachToTarget", {"targetId": target, "flatten": True}))["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            await call(f"{domain}.enable", session=session)
        await call("Emulation.setDeviceMetricsOverride",
                   {"width": 1400, "height": 900, "deviceScaleFactor": 1, "mobile": False}, session)
        await call("Page.navigate", {"url": "file://" + os.path.abspath(page)}, session)
        deadline = time.monotonic() + 30
        while not any(e.get("method") == "Page.loadEventFired" for e in events):
            if time.monotonic() > deadline:
                raise RuntimeError("the page did not finish loading in 30 s")
            events.append(json.loads(await asyncio.wait_for(ws.recv(), 30)))
        images = json.loads((await call("Runtime.evaluate", {
            "expression": "JSON.stringify(Array.from(document.images).map("
                          "i => [i.getAttribute('src'), i.complete && i.naturalWidth > 0]))",
            "returnByValue": True}, session))["result"]["value"])
        svgs = (await call("Runtime.evaluate", {"expression": "document.querySelectorAll('svg').length",
                                                "returnByValue": True}, session))["result"]["value"]
        if shot:
            height = (await call("Runtime.evaluate", {"expression": "document.documentElement.scrollHeight",
                                                      "returnByValue": True}, session))["result"]["value"]
            await call("Emulation.setDeviceMetricsOverride",
                       {"width": 1400, "height": min(int(height), 4000), "deviceScaleFactor": 1, "mobile": False},
                       session)
            data = (await call("Page.captureScreenshot", {"format": "png"}, session))["data"]
            with open(shot, "wb") as f:
                f.write(base64.b64decode(data))

    problems = []
    for e in events:
        m, p = e.get("method"), e.get("params", {})
        if m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
            problems.append(["console", [a.get("value") for a in p.get("args", [])]])
        elif m == "Runtime.exceptionThrown":
            problems.append(["exception", p.get("exceptionDetails", {}).get("text")])
        elif m == "Log.entryAdded" and p.get("entry", {}).get("level") == "error":
            problems.append(["log", p["entry"].get("text"), p["entry"].get("url")])
        elif m == "Network.loadingFailed":
            problems.append(["load", p.get("errorText")])
        elif m == "Network.requestWillBeSent" and not p.get("request", {}).get("url", "").startswith(
                ("file:", "data:", "about:")):
            problems.append(["network", p["request"]["url"]])
    broken = [src for src, ok in images if not ok]
    return {"images": len(images), "broken": broken, "svgs": svgs, "problems": problems}


def stop_browser(proc):
    """Ends the browser and every process it started (its own session)."""
    def signal_all(sig):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
    signal_all(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        pass
    signal_all(signal.SIGKILL)
    proc.wait()
    # Helpers of the session that are not our children: wait until none is left.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            os.killpg(proc.pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)


def main():
    page = sys.argv[1]
    shot = sys.argv[2] if len(sys.argv) > 2 else None
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        print(json.dumps({"missing": "chromium"}))
        return 77
    # The profile is removed only after every process of the browser has
    # ended: its helpers outlive the main process for a moment and keep
    # writing there, which made a plain temporary folder fail to go away.
    profile = tempfile.mkdtemp(prefix="ecatio-chromium-")
    try:
        args = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                "--remote-debugging-port=0", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            port_file = os.path.join(profile, "DevToolsActivePort")
            deadline = time.monotonic() + 30
            while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
                if proc.poll() is not None or time.monotonic() > deadline:
                    print(json.dumps({"error": "Chromium did not start"}))
                    return 1
                time.sleep(0.05)
            time.sleep(0.05)
            report = asyncio.run(inspect(port_file, page, shot))
        finally:
            stop_browser(proc)
    finally:
        for _ in range(50):
            shutil.rmtree(profile, ignore_errors=True)
            if not os.path.exists(profile):
                break
            time.sleep(0.1)
    print(json.dumps(report))
    return 0 if report["images"] > 0 and not report["broken"] and not report["problems"] else 1


if __name__ == "__main__":
    sys.exit(main())

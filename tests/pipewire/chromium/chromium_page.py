#!/usr/bin/env python3
"""Headless Chromium with one page, driven over its DevTools pipe.

The page (page.html beside this file) is served on 127.0.0.1 only, so that it
is a secure context that may use the microphone. Each line on standard input
is a JavaScript expression; its value (awaited) comes back as one JSON line
{"value": ...} or {"error": "..."}. The first line out is {"ready": true,
"pid": <the browser's PID>}. End of input ends the browser.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page.html")


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(PAGE, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class DevTools:
    def __init__(self, write_fd, read_fd):
        self.write_fd, self.read_fd, self.buffer, self.next_id = write_fd, read_fd, b"", 0

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.write_fd, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in self.buffer:
                chunk = os.read(self.read_fd, 65536)
                if not chunk:
                    raise RuntimeError("the browser closed its DevTools pipe")
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(reply["error"].get("message", "DevTools error"))
                return reply["result"]


def main():
    server = http.server.HTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="tavrin-chromium-")
    to_browser_r, to_browser_w = os.pipe()
    from_browser_r, from_browser_w = os.pipe()

    def pipes():
        os.dup2(to_browser_r, 3)
        os.dup2(from_browser_w, 4)

    browser = subprocess.Popen(
        [shutil.which("chromium") or "/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
         "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-quic", "--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required",
         "--remote-debugging-pipe", "--user-data-dir=" + profile, "about:blank"],
        pass_fds=(3, 4), preexec_fn=pipes, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    os.close(to_browser_r)
    os.close(from_browser_w)
    try:
        tools = DevTools(to_browser_w, from_browser_r)
        url = "http://127.0.0.1:%d/" % server.server_address[1]
        target = tools.call("Target.createTarget", {"url": url})["targetId"]
        session = tools.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]

        def evaluate(expression):
            return tools.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                   "returnByValue": True}, session)

        deadline = time.monotonic() + 30
        while evaluate("location.href + ' ' + document.readyState")["result"].get("value") != url + " complete":
            if time.monotonic() > deadline:
                raise RuntimeError("the page never loaded")
            time.sleep(0.05)
        print(json.dumps({"ready": True, "pid": browser.pid}), flush=True)
        for line in sys.stdin:
            result = evaluate(line.strip())
            if "exceptionDetails" in result:
                details = result["exceptionDetails"]
                text = details.get("exception", {}).get("description") or details.get("text", "error")
                print(json.dumps({"error": text}), flush=True)
            else:
                print(json.dumps({"value": result["result"].get("value")}), flush=True)
    except Exception as error:  # the test reads why
        print(json.dumps({"error": str(error)}), flush=True)
    finally:
        browser.terminate()
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
        shutil.rmtree(profile, ignore_errors=True)
        server.shutdown()


if __name__ == "__main__":
    main()

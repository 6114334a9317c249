#!/usr/bin/env python3
"""Drives the inspector's page in headless Chromium as a person would, through its own controls.

Usage: page_driver.py CHROMIUM PROFILE URL [STEP...]

Opens URL in CHROMIUM (headless, a fresh profile in the folder PROFILE), waits for it to load,
then takes each STEP in turn:
  click:SELECTOR   a left click of the mouse at the middle of the first element SELECTOR matches
  tab:N            N presses of the Tab key
  enter            a press of the Enter key
A click or Enter that follows a link within the page is waited for until the page has handled the
change of fragment. Then prints one JSON object: "dom", the document as it stands; "requests",
every request the page made or tried besides loading itself, each with the reason it was blocked,
if it was; "dialogs", the message of every alert, confirm or prompt the page opened; "console",
what the page and the browser logged to its console, CSP reports among them.

The browser is spoken to over the DevTools protocol on a pair of pipes (--remote-debugging-pipe):
JSON messages, each ended by a NUL byte, commands on descriptor 3, answers and events on 4. The
positions of elements and the document are read through the protocol, which the page's
Content-Security-Policy does not govern; the page itself runs only its own script.
"""

import json
import os
import subprocess
import sys

# Each wait is bounded: a page that never answers fails the step rather than hanging the test.
STEP_SECONDS = 20


class Browser:
    def __init__(self, chromium, profile):
        commands_read, self.commands = os.pipe()
        self.events, events_write = os.pipe()

        # The pipes' ends may themselves be 3 or 4 here: copied aside first, then into place.
        def pipes():
            commands, events = os.dup(commands_read), os.dup(events_write)
            os.dup2(commands, 3)
            os.dup2(events, 4)

        self.process = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--remote-debugging-pipe", "--user-data-dir=" + profile, "about:blank"],
            pass_fds=(3, 4), preexec_fn=pipes,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(commands_read)
        os.close(events_write)
        self.buffer = b""
        self.last_id = 0
        self.session = None
        self.page_url = ""
        self.requests = {}
        self.dialogs = []
        self.console = []
        self.handlers = {
            "Network.requestWillBeSent": self.on_request,
            "Network.loadingFailed": self.on_failure,
            "Page.javascriptDialogOpening": self.on_dialog,
            "Log.entryAdded": lambda p: self.console.append(p["entry"]["text"]),
            "Runtime.consoleAPICalled": lambda p: self.console.append(
                " ".join(str(a.get("value", "")) for a in p["args"])),
        }

    def message(self):
        while b"\0" not in self.buffer:
            data = os.read(self.events, 1 << 16)
            if not data:
                sys.exit("page_driver: the browser closed its pipe")
            self.buffer += data
        text, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(text)

    def handle(self, message):
        handler = self.handlers.get(message.get("method"))
        if handler and message.get("sessionId") == self.session:
            handler(message["params"])

    def send(self, method, params=None):
        self.last_id += 1
        message = {"id": self.last_id, "method": method, "params": params or {}}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        return self.last_id

    def call(self, method, params=None):
        sent = self.send(method, params)
        while True:
            message = self.message()
            if message.get("id") == sent:
                if "error" in message:
                    sys.exit(f"page_driver: {method}: {message['error']}")
                return message["result"]
            self.handle(message)

    def wait_for(self, method):
        while True:
            message = self.message()
            self.handle(message)
            if message.get("method") == method and message.get("sessionId") == self.session:
                return message["params"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate",
                           {"expression": expression, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in result:
            sys.exit(f"page_driver: {expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def on_request(self, params):
        url = params["request"]["url"]
        if url.split("#")[0] != self.page_url.split("#")[0]:
            self.requests[params["requestId"]] = {"url": url, "blocked": None}

    def on_failure(self, params):
        if params["requestId"] in self.requests:
            self.requests[params["requestId"]]["blocked"] = params.get("blockedReason")

    def on_dialog(self, params):
        self.dialogs.append(params["message"])
        self.send("Page.handleJavaScriptDialog", {"accept": True})

    def open(self, url):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Network", "Log", "Runtime"):
            self.call(domain + ".enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1000, "height": 1200, "deviceScaleFactor": 1, "mobile": False})
        self.page_url = url
        self.call("Page.navigate", {"url": url})
        self.wait_for("Page.loadEventFired")

    # A promise, kept by the page's window, kept when the fragment next changes. Listeners run in
    # the order they were added, so the page's own has run by then.
    def expect_fragment_change(self):
        self.evaluate("window.__fragmentChanged = new Promise(function (done) {"
                      f" addEventListener('hashchange', function () {{ done(true); }}, {{once: true}});"
                      f" setTimeout(function () {{ done(false); }}, {STEP_SECONDS * 1000}); }}); true")

    def fragment_changed(self, step):
        if not self.evaluate("window.__fragmentChanged"):
            sys.exit(f"page_driver: {step}: the page's fragment did not change")

    def key(self, key, code, text=None):
        event = {"key": key, "code": code, "windowsVirtualKeyCode": code_numbers[code]}
        self.call("Input.dispatchKeyEvent", dict(event, type="keyDown", **({"text": text} if text else {})))
        self.call("Input.dispatchKeyEvent", dict(event, type="keyUp"))

    def click(self, selector):
        box = self.evaluate(f"(function () {{ var e = document.querySelector({json.dumps(selector)});"
                            " if (!e) return null; var r = e.getBoundingClientRect();"
                            " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
        if box is None:
            sys.exit(f"page_driver: click: nothing matches {selector}")
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            event = {"type": kind, "x": box[0], "y": box[1]}
            if kind != "mouseMoved":
                event.update(button="left", clickCount=1)
            self.call("Input.dispatchMouseEvent", event)

    def step(self, step):
        if step.startswith("click:"):
            self.expect_fragment_change()
            self.click(step[len("click:"):])
            self.fragment_changed(step)
        elif step.startswith("tab:"):
            for _ in range(int(step[len("tab:"):])):
                self.key("Tab", "Tab")
        elif step == "enter":
            self.expect_fragment_change()
            self.key("Enter", "Enter", "\r")
            self.fragment_changed(step)
        else:
            sys.exit(f"page_driver: unknown step {step}")

    def report(self):
        dom = self.evaluate("document.documentElement.outerHTML")
        return {"dom": dom, "requests": list(self.requests.values()), "dialogs": self.dialogs,
                "console": self.console}

    def close(self):
        self.process.kill()
        self.process.wait()


code_numbers = {"Tab": 9, "Enter": 13}


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    browser = Browser(sys.argv[1], sys.argv[2])
    try:
        browser.open(sys.argv[3])
        for step in sys.argv[4:]:
            browser.step(step)
        print(json.dumps(browser.report()))
    finally:
        browser.close()


main()

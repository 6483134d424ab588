#!/usr/bin/env python3
"""End to end from a real Chromium.

Headless Chromium loads the test extension in extension/, which starts tarnwick_nmh.exe under
Wine (through host_wrapper.sh) as its native-messaging host and talks through it to the
stand-in application tarnwick_app_stub.exe. The harness drives the extension through the
DevTools protocol; browser_harness.py holds the stand-in application and the scenario.

Exit status: 0 when every check holds, 1 when one fails, 77 when no Chromium is found.
Chromium: TARNWICK_CHROMIUM, else Debian's /usr/lib/chromium/chromium, else chromium on PATH.
"""
import base64
import fcntl
import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import time

from browser_harness import HERE, HOST_NAME, REPLY_MS, AddOn, Failure, exercise, find_browser, main

EXTENSION = os.path.join(HERE, "extension")


def find_chromium():
    # Debian's /usr/bin/chromium is a launcher script that adds an empty --load-extension=.
    return find_browser("TARNWICK_CHROMIUM", "/usr/lib/chromium/chromium", "chromium", "chromium-browser")


def extension_id(manifest):
    """The ID that the browser derives from the manifest's fixed key."""
    key = base64.b64decode(json.load(open(manifest))["key"])
    digest = hashlib.sha256(key).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


class DevTools:
    """The DevTools protocol over --remote-debugging-pipe: NUL-terminated JSON both ways."""

    def __init__(self, to_browser, from_browser):
        self._out = to_browser
        self._in = from_browser
        self._next_id = 0
        self._answers = {}
        self._closed = False
        self._changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        pending = bytearray()
        while True:
            try:
                chunk = os.read(self._in, 1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                with self._changed:
                    self._closed = True
                    self._changed.notify_all()
                return
            pending += chunk
            while (end := pending.find(0)) >= 0:
                message = json.loads(pending[:end])
                del pending[: end + 1]
                if "id" in message:
                    with self._changed:
                        self._answers[message["id"]] = message
                        self._changed.notify_all()

    def call(self, method, params=None, session=None, timeout=60.0):
        self._next_id += 1
        ident = self._next_id
        command = {"id": ident, "method": method, "params": params or {}}
        if session:
            command["sessionId"] = session
        data = json.dumps(command).encode() + b"\0"
        while data:
            data = data[os.write(self._out, data):]
        deadline = time.monotonic() + timeout
        with self._changed:
            while ident not in self._answers:
                left = deadline - time.monotonic()
                if self._closed:
                    raise Failure(f"the browser closed the DevTools pipe during {method}")
                if left <= 0:
                    raise Failure(f"no answer to {method} within {timeout:.0f} s")
                self._changed.wait(left)
            answer = self._answers.pop(ident)
        if "error" in answer:
            raise Failure(f"{method} failed: {answer['error']}")
        return answer["result"]


class Browser:
    def __init__(self, chromium, profile, log_path):
        # The browser reads DevTools commands on fd 3 and answers on fd 4. bash puts the pipe
        # ends there (dash takes no fd above 9); they are first moved above 9 so that neither
        # overwrites the other.
        commands_read, commands_write = os.pipe()
        answers_read, answers_write = os.pipe()
        child_in = fcntl_dup_high(commands_read)
        child_out = fcntl_dup_high(answers_write)
        for fd in (commands_read, answers_write):
            os.close(fd)
        args = [
            chromium, "--headless=new", f"--user-data-dir={profile}",
            f"--load-extension={EXTENSION}", "--remote-debugging-pipe",
            "--disable-gpu", "--disable-quic", "--no-first-run", "--no-default-browser-check",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--password-store=basic", "--enable-logging=stderr", "about:blank",
        ]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # the browser's sandbox refuses to run as root
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.process = subprocess.Popen(
            ["/bin/bash", "-c", f'exec "$@" 3<&{child_in} 4>&{child_out} {child_in}<&- {child_out}>&-',
             "bash", *args],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
            pass_fds=(child_in, child_out), start_new_session=True)
        os.close(child_in)
        os.close(child_out)
        self.devtools = DevTools(commands_write, answers_read)
        self._fds = (commands_write, answers_read)

    def service_worker(self, ext_id, timeout=120.0):
        """Attaches to the extension's service worker; returns the DevTools session."""
        prefix = f"chrome-extension://{ext_id}/"
        deadline = time.monotonic() + timeout
        while True:
            targets = self.devtools.call("Target.getTargets")["targetInfos"]
            worker = [t for t in targets if t["type"] == "service_worker" and t["url"].startswith(prefix)]
            if worker:
                break
            if time.monotonic() > deadline:
                seen = ", ".join(f"{t['type']} {t['url']}" for t in targets) or "none"
                raise Failure(f"no service worker of {prefix} within {timeout:.0f} s; targets: {seen}")
            time.sleep(0.2)
        attached = self.devtools.call("Target.attachToTarget", {"targetId": worker[0]["targetId"], "flatten": True})
        session = attached["sessionId"]
        # The target can show before the worker's script has run.
        while not self.evaluate(session, 'typeof sendOnce === "function"', 60):
            if time.monotonic() > deadline:
                raise Failure(f"the service worker of {prefix} did not run background.js within {timeout:.0f} s")
            time.sleep(0.1)
        return session

    def evaluate(self, session, expression, timeout):
        result = self.devtools.call(
            "Runtime.evaluate",
            {"expression": expression, "awaitPromise": True, "returnByValue": True},
            session=session, timeout=timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise Failure(f"{expression[:80]} threw: {details.get('exception', {}).get('description', details)}")
        return result["result"].get("value")

    def stop(self):
        if self.process.poll() is None:
            try:
                self.devtools.call("Browser.close", timeout=10)
                self.process.wait(timeout=10)
            except (Failure, OSError, subprocess.TimeoutExpired):
                pass
        # Its helper processes share its process group; the hosts it started do not.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self.devtools.reader.join(timeout=5)
        for fd in self._fds:
            os.close(fd)
        self._log.close()

    def log_tail(self, lines=30):
        with open(self.log_path, "rb") as log:
            return b"\n".join(log.read().splitlines()[-lines:]).decode(errors="replace")


def fcntl_dup_high(fd):
    return fcntl.fcntl(fd, fcntl.F_DUPFD, 10)


class Extension(AddOn):
    """The test extension's service worker, driven through DevTools."""

    # The browser says that the host exited, or that writing to it failed when the host went
    # before the whole body.
    over_limit = [{"error": "Native host has exited."},
                  {"error": "Error when communicating with the native messaging host."}]

    def __init__(self, chromium, ext_id):
        self.caller = f"chrome-extension://{ext_id}/"
        self._chromium = chromium
        self._session = chromium.service_worker(ext_id)

    def launch_args(self):
        return [self.caller]

    def _call(self, expression, timeout=60):
        return self._chromium.evaluate(self._session, expression, timeout)

    def open_port(self):
        return self._call("openPort()")

    def port_request(self, message):
        return self._call(f"portRequest({json.dumps(message)}, {REPLY_MS})", REPLY_MS / 1000 + 15)

    def send_once(self, message):
        return self._call(f"sendOnce({json.dumps(message)}, {REPLY_MS})", REPLY_MS / 1000 + 15)

    def port_state(self):
        return self._call("portState()")

    def close_port(self):
        return self._call("closePort()")


def start(chromium_path, work, on_stop):
    """Chromium with a fresh profile in `work` and the test extension's service worker attached;
    returns the extension and the folder where this Chromium reads host manifests."""
    profile = os.path.join(work, "profile")
    manifests = os.path.join(profile, "NativeMessagingHosts")
    os.makedirs(manifests)
    chromium = Browser(chromium_path, profile, os.path.join(work, "browser.log"))
    on_stop(chromium.stop)
    try:
        return Extension(chromium, extension_id(os.path.join(EXTENSION, "manifest.json"))), manifests
    except Failure:
        print(f"browser log:\n{chromium.log_tail()}")
        raise


def run(args, rig, checks):
    rig.on_stop(rig.launches.kill_left)
    extension, manifests = start(args.browsers["Chromium"], rig.work, rig.on_stop)
    # The browser reads the manifest at each start of a host.
    with open(os.path.join(manifests, f"{HOST_NAME}.json"), "w") as manifest:
        json.dump({"name": HOST_NAME, "description": "Tarnwick native-messaging host under Wine",
                   "path": rig.wrapper, "type": "stdio", "allowed_origins": [extension.caller]}, manifest)
    print(f"extension {extension.caller}; stand-in application on pipe name {rig.ipc_dir}", flush=True)
    exercise(extension, rig, checks)


if __name__ == "__main__":
    sys.exit(main(__doc__, "chromium", {"Chromium": find_chromium},
                  "no Chromium found (install Debian's chromium package, or set TARNWICK_CHROMIUM)", run))

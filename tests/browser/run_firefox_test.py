#!/usr/bin/env python3
"""End to end from a real Firefox.

Headless Firefox, with a fresh profile, installs the test add-on of firefox_addon/ as a
temporary add-on; the add-on starts tarnwick_nmh.exe under Wine (through host_wrapper.sh) as its
native-messaging host and talks through it to the stand-in application tarnwick_app_stub.exe.
The harness drives Firefox through WebDriver BiDi and the add-on through the steps it serves on
the loopback address; browser_harness.py holds the stand-in application and the scenario.

Exit status: 0 when every check holds, 1 when one fails, 77 when no Firefox is found.
Firefox: TARNWICK_FIREFOX, else Debian's /usr/lib/firefox-esr/firefox-esr, else firefox-esr on
PATH.
"""
import http.server
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

from browser_harness import HERE, HOST_NAME, REPLY_MS, AddOn, Failure, exercise, find_browser, main, next_matching

try:
    import websocket
except ImportError:
    # Debian's python3-websocket, when another interpreter runs this.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import websocket
    except ImportError:
        websocket = None

ADDON = os.path.join(HERE, "firefox_addon")
ADDON_ID = "tarnwick-test@tarnwick.example"

# A fresh profile that starts quietly and asks nothing of the network. The event page would be
# suspended after 30 s idle, with its port and its pending steps.
PREFERENCES = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "startup.homepage_welcome_url": "",
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.disabledForTesting": True,
    "app.update.auto": False,
    "extensions.update.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "extensions.background.idle.timeout": 600_000,
}


def find_firefox():
    # /usr/bin/firefox-esr is a link to Debian's binary.
    return find_browser("TARNWICK_FIREFOX", "/usr/lib/firefox-esr/firefox-esr", "firefox-esr")


class Steps:
    """The add-on's steps, served over HTTP on the loopback address: the add-on POSTs the answer
    to its last step and gets the next one. A POST waits a few seconds for a step, then gets
    "idle" and comes again, so no request is held open for long."""

    def __init__(self):
        self._steps = queue.Queue()
        self._answers = queue.Queue()
        self._next_id = 0
        steps = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                steps._answers.put(json.loads(body))
                try:
                    step = steps._steps.get(timeout=5)
                except queue.Empty:
                    step = {"op": "idle"}
                data = json.dumps(step).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                # The add-on's page is of another origin.
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                try:
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # Firefox closed while the add-on waited for a step

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/step"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def _answer(self, matches, what, timeout):
        try:
            return next_matching(self._answers, matches, timeout)
        except queue.Empty:
            raise Failure(f"add-on: no answer to {what} within {timeout:.0f} s") from None

    def wait_ready(self, timeout):
        self._answer(lambda answer: answer.get("ready"), "its first request", timeout)

    def call(self, op, *args, timeout=60.0):
        self._next_id += 1
        ident = self._next_id
        self._steps.put({"id": ident, "op": op, "args": list(args)})
        answer = self._answer(lambda answer: answer.get("id") == ident, op, timeout)
        if "thrown" in answer:
            raise Failure(f"add-on: {op} threw: {answer['thrown']}")
        return answer["value"]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class BiDi:
    """WebDriver BiDi over the WebSocket that Firefox serves on --remote-debugging-port."""

    def __init__(self, url):
        # Firefox refuses a handshake that names an origin it was not told to allow.
        try:
            self._socket = websocket.create_connection(url, timeout=60, suppress_origin=True)
        except (websocket.WebSocketException, OSError) as error:
            raise Failure(f"cannot open the BiDi connection {url}: {error}") from None
        self._next_id = 0

    def call(self, method, params=None, timeout=60.0):
        self._next_id += 1
        ident = self._next_id
        self._socket.send(json.dumps({"id": ident, "method": method, "params": params or {}}))
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"no answer to {method} within {timeout:.0f} s")
            self._socket.settimeout(left)
            try:
                message = json.loads(self._socket.recv())
            except websocket.WebSocketTimeoutException:
                continue
            except (websocket.WebSocketException, OSError) as error:
                raise Failure(f"the BiDi connection failed during {method}: {error}") from None
            if message.get("id") != ident:
                continue  # an event
            if message.get("type") == "error":
                raise Failure(f"{method} failed: {message.get('error')}: {message.get('message')}")
            return message["result"]

    def close(self):
        self._socket.close()


class Firefox:
    def __init__(self, firefox, profile, home, log_path):
        self.log_path = log_path
        self._log = open(log_path, "wb")
        env = dict(os.environ, HOME=home, MOZ_DISABLE_NONLOCAL_CONNECTIONS="1", MOZ_CRASHREPORTER_DISABLE="1")
        self.process = subprocess.Popen(
            [firefox, "--headless", "--no-remote", "--profile", profile, "--remote-debugging-port", "0",
             "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT, env=env,
            start_new_session=True)
        self.bidi = None

    def connect(self):
        self.bidi = BiDi(self._endpoint(120) + "/session")
        self.bidi.call("session.new", {"capabilities": {}})

    def _endpoint(self, timeout):
        """The WebSocket URL that Firefox prints once it listens on the port it picked."""
        deadline = time.monotonic() + timeout
        while True:
            found = re.search(rb"WebDriver BiDi listening on (ws://\S+)", open(self.log_path, "rb").read())
            if found:
                return found.group(1).decode()
            if self.process.poll() is not None:
                raise Failure(f"Firefox ended with status {self.process.returncode}")
            if time.monotonic() > deadline:
                raise Failure(f"Firefox did not listen for BiDi within {timeout:.0f} s")
            time.sleep(0.1)

    def install(self, folder):
        return self.bidi.call("webExtension.install", {"extensionData": {"type": "path", "path": folder}})["extension"]

    def stop(self):
        if self.process.poll() is None and self.bidi:
            try:
                self.bidi.call("browser.close", timeout=10)
                self.process.wait(timeout=15)
            except (Failure, subprocess.TimeoutExpired):
                pass
        if self.bidi:
            self.bidi.close()
        # Its content processes share its process group.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self._log.close()

    def log_tail(self, lines=30):
        with open(self.log_path, "rb") as log:
            return b"\n".join(log.read().splitlines()[-lines:]).decode(errors="replace")


class FirefoxAddOn(AddOn):
    caller = ADDON_ID
    # Firefox rejects a one-off message whose host ends before replying with its generic error.
    over_limit = [{"error": "An unexpected error occurred"}]

    def __init__(self, steps, manifest):
        self._steps = steps
        self._manifest = manifest

    def launch_args(self):
        return [self._manifest, ADDON_ID]

    def open_port(self):
        return self._steps.call("openPort")

    def port_request(self, message):
        return self._steps.call("portRequest", message, REPLY_MS, timeout=REPLY_MS / 1000 + 15)

    def send_once(self, message):
        return self._steps.call("sendOnce", message, REPLY_MS, timeout=REPLY_MS / 1000 + 15)

    def port_state(self):
        return self._steps.call("portState")

    def close_port(self):
        return self._steps.call("closePort")


def start(firefox_path, work, on_stop):
    """Firefox with a fresh profile and home folder in `work`, the test add-on installed and
    asking for its steps; returns the steps and the folder where Firefox reads host manifests."""
    if websocket is None:
        raise Failure("no WebSocket client: install Debian's python3-websocket (scripts/setup.sh lists it)")
    steps = Steps()
    on_stop(steps.stop)

    # The add-on learns where its steps are from a file beside its scripts.
    addon = os.path.join(work, "addon")
    os.mkdir(addon)
    for source in (os.path.join(ADDON, "manifest.json"), os.path.join(ADDON, "steps.js"),
                   os.path.join(HERE, "extension", "native.js")):
        shutil.copy(source, addon)
    with open(os.path.join(addon, "harness.json"), "w") as settings:
        json.dump({"steps": steps.url}, settings)

    profile = os.path.join(work, "profile")
    os.mkdir(profile)
    with open(os.path.join(profile, "user.js"), "w") as prefs:
        for name, value in PREFERENCES.items():
            prefs.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")

    # Firefox on Linux reads host manifests from $HOME/.mozilla/native-messaging-hosts/.
    home = os.path.join(work, "home")
    manifests = os.path.join(home, ".mozilla", "native-messaging-hosts")
    os.makedirs(manifests)

    firefox = Firefox(firefox_path, profile, home, os.path.join(work, "browser.log"))
    on_stop(firefox.stop)
    try:
        firefox.connect()
        installed = firefox.install(addon)
        if installed != ADDON_ID:
            raise Failure(f"Firefox installed the add-on as {installed}, not {ADDON_ID}")
        steps.wait_ready(120)
    except Failure:
        print(f"browser log:\n{firefox.log_tail()}")
        raise
    return steps, manifests


def run(args, rig, checks):
    rig.on_stop(rig.launches.kill_left)
    steps, manifests = start(args.browsers["Firefox"], rig.work, rig.on_stop)
    # Firefox reads the manifest at each start of a host.
    manifest = os.path.join(manifests, f"{HOST_NAME}.json")
    with open(manifest, "w") as out:
        json.dump({"name": HOST_NAME, "description": "Tarnwick native-messaging host under Wine",
                   "path": rig.wrapper, "type": "stdio", "allowed_extensions": [ADDON_ID]}, out)
    print(f"add-on {ADDON_ID}; stand-in application on pipe name {rig.ipc_dir}", flush=True)
    exercise(FirefoxAddOn(steps, manifest), rig, checks)


if __name__ == "__main__":
    sys.exit(main(__doc__, "firefox", {"Firefox": find_firefox},
                  "no Firefox found (install Debian's firefox-esr package, or set TARNWICK_FIREFOX)", run))

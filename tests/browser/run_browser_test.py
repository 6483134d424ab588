#!/usr/bin/env python3
"""End to end from a real browser.

Headless Chromium loads the test extension in extension/, which starts tarnwick_nmh.exe under
Wine (through host_wrapper.sh) as its native-messaging host and talks through it to the
stand-in application tarnwick_app_stub.exe. The harness drives the extension through the
DevTools protocol and starts, stops and restarts the stand-in application.

Exit status: 0 when every check holds, 1 when one fails, 77 when no Chromium is found.
Chromium: TARNWICK_CHROMIUM, else Debian's /usr/lib/chromium/chromium, else chromium on PATH.
"""
import argparse
import base64
import fcntl
import hashlib
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
HOST_NAME = "com.tarnwick.nmh"
HERE = os.path.dirname(os.path.abspath(__file__))
EXTENSION = os.path.join(HERE, "extension")
UNAVAILABLE = {"code": "unavailable", "t": "error"}
MAX_FRAME_LEN = 1_048_576
REPLY_MS = 20_000  # each reply, in the extension; Wine's first start of a process is the slow part


class Failure(Exception):
    pass


def find_chromium():
    configured = os.environ.get("TARNWICK_CHROMIUM")
    if configured:
        return configured
    # Debian's /usr/bin/chromium is a launcher script that adds an empty --load-extension=.
    debian = "/usr/lib/chromium/chromium"
    if os.access(debian, os.X_OK):
        return debian
    return shutil.which("chromium") or shutil.which("chromium-browser")


def extension_id(manifest):
    """The ID that the browser derives from the manifest's fixed key."""
    key = base64.b64decode(json.load(open(manifest))["key"])
    digest = hashlib.sha256(key).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


def padded(size, letter):
    """A message whose JSON text, as the browser writes it, is exactly `size` bytes."""
    return {"pad": letter * (size - len('{"pad":""}'))}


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

    def call(self, method, params=None, session=None, timeout=30.0):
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

    def service_worker(self, ext_id, timeout=60.0):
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
        while not self.evaluate(session, 'typeof sendOnce === "function"', 10):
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


class StandIn:
    """tarnwick_app_stub.exe under Wine; closing its standard input stops it."""

    def __init__(self, wine_run, exe, env):
        self.process = subprocess.Popen(
            [wine_run, exe], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, env=env)
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for_line(lambda line: line.startswith("tarnwick_app_stub: serving "), "its pipe served", 60)

    def _read(self):
        for raw in self.process.stderr:
            line = raw.decode(errors="replace").rstrip("\r\n")
            self.lines.append(line)
            self._queue.put(line)
        self._queue.put(None)

    def wait_for_line(self, matches, what, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise Failure(f"stand-in application: {what} not seen within {timeout:.0f} s") from None
            if line is None:
                raise Failure(f"stand-in application ended before {what}; it wrote: {self.lines}")
            if matches(line):
                return line

    def callers(self):
        return [m.group(1) for m in map(re.compile(r'connection \d+: caller "(.*)" -> ').match, self.lines) if m]

    def requests(self):
        return [line for line in self.lines if re.match(r"request \d+: ", line)]

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def wineserver_running(prefix):
    """Whether a wineserver serves the prefix: Wine names its server folder after the prefix's
    device and inode, and the server works inside it."""
    info = os.stat(prefix)
    folder = f"server-{info.st_dev:x}-{info.st_ino:x}"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if open(f"/proc/{pid}/comm").read().startswith("wineserver") and \
                    os.path.basename(os.readlink(f"/proc/{pid}/cwd")) == folder:
                return True
        except OSError:
            continue
    return False


class Checks:
    def __init__(self):
        self.failures = []
        self.passed = 0

    def expect(self, holds, what):
        if holds:
            self.passed += 1
        else:
            self.failures.append(what)
            print(f"FAILED: {what}", flush=True)


def show(value, limit=200):
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} characters)"


class Launches:
    """The hosts the browser started, as host_wrapper.sh recorded them."""

    def __init__(self, folder):
        self.folder = folder

    def all(self):
        starts = []
        for name in os.listdir(self.folder):
            if name.endswith(".args"):
                path = os.path.join(self.folder, name)
                args = open(path, "rb").read().split(b"\0")[:-1]
                starts.append((os.stat(path).st_mtime_ns, int(name[:-5]), [a.decode() for a in args]))
        return [(pid, args) for _, pid, args in sorted(starts)]

    def stderr(self, pid):
        try:
            return open(os.path.join(self.folder, f"{pid}.err"), "rb").read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def running(self):
        alive = []
        for pid, _ in self.all():
            try:
                if b"tarnwick_nmh.exe" in open(f"/proc/{pid}/cmdline", "rb").read():
                    alive.append(pid)
            except OSError:
                pass
        return alive

    def wait_ended(self, timeout):
        deadline = time.monotonic() + timeout
        while self.running() and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.running()

    def kill_left(self):
        for pid in self.running():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


MESSAGES = [
    ("small", {"t": "ping", "n": 1}),
    ("non-ASCII and escaped text",
     {"t": "note", "text": "Grüße aus Tarnwick ✓ — 日本語 🦊 \"quoted\" back\\slash\nline\ttab\u0000end"}),
    ("numbers, literals and nesting",
     {"t": "mixed", "n": [0, -1, 1.5, 1e300, 123456789012], "yes": True, "no": False, "none": None,
      "deep": {"a": [{"b": [[]]}], "e": {}}}),
    # Length field 0D 0A 00 00: a text-mode stream on either side would change those bytes.
    ("2573 bytes, length field 0D 0A", padded(0x0A0D, "x")),
    ("1,048,576 bytes, the largest frame", padded(MAX_FRAME_LEN, "y")),
]


def run(args, checks, work):
    build = os.path.abspath(args.build)
    wine_run = os.path.join(build, "wine-run.sh")
    host_exe = args.host or os.path.join(build, "bin", "tarnwick_nmh.exe")
    stub_exe = args.stub or os.path.join(build, "bin", "tarnwick_app_stub.exe")
    ext_id = extension_id(os.path.join(EXTENSION, "manifest.json"))
    origin = f"chrome-extension://{ext_id}/"
    ipc_dir = f"browser-test-{os.getpid()}"
    env = dict(os.environ, TARNWICK_IPC_DIR=ipc_dir)

    launch_dir = os.path.join(work, "launches")
    os.mkdir(launch_dir)
    wrapper = os.path.join(work, "host_wrapper.sh")
    shutil.copy(os.path.join(HERE, "host_wrapper.sh"), wrapper)
    os.chmod(wrapper, 0o755)
    with open(os.path.join(work, "host.env"), "w") as settings:
        for name, value in [("WINE_RUN", wine_run), ("NMH_EXE", host_exe),
                            ("TARNWICK_IPC_DIR", ipc_dir), ("LAUNCH_DIR", launch_dir)]:
            settings.write(f"{name}='{value}'\n")
    profile = os.path.join(work, "profile")
    os.makedirs(os.path.join(profile, "NativeMessagingHosts"))
    with open(os.path.join(profile, "NativeMessagingHosts", f"{HOST_NAME}.json"), "w") as manifest:
        json.dump({"name": HOST_NAME, "description": "Tarnwick native-messaging host under Wine",
                   "path": wrapper, "type": "stdio", "allowed_origins": [origin]}, manifest)
    launches = Launches(launch_dir)

    started = []  # what to stop at the end, last first
    own_wineserver = not wineserver_running(os.path.join(build, "wineprefix"))
    try:
        if own_wineserver:
            subprocess.run([os.path.join(build, "wine-server.sh"), "start"], check=True, timeout=120)
            started.append(lambda: subprocess.run([os.path.join(build, "wine-server.sh"), "stop"], timeout=60))
        stand_in = StandIn(wine_run, stub_exe, env)
        started.append(stand_in.stop)
        browser = Browser(args.chromium, profile, os.path.join(work, "browser.log"))
        started.append(launches.kill_left)
        started.append(browser.stop)
        try:
            session = browser.service_worker(ext_id)
        except Failure:
            print(f"browser log:\n{browser.log_tail()}")
            raise

        def port_request(message):
            return browser.evaluate(session, f"portRequest({json.dumps(message)}, {REPLY_MS})", REPLY_MS / 1000 + 15)

        def send_once(message):
            return browser.evaluate(session, f"sendOnce({json.dumps(message)}, {REPLY_MS})", REPLY_MS / 1000 + 15)

        def expect_reply(result, expected, what):
            # After a missed reply the rest would only wait out their time-outs as well.
            if "timeout" in result:
                raise Failure(f"{what}: no reply within {REPLY_MS / 1000:.0f} s (expected {show(expected)})")
            checks.expect(result == {"reply": expected}, f"{what}: expected reply {show(expected)}, got {show(result)}")

        print(f"extension {origin}; stand-in application on pipe name {ipc_dir}", flush=True)
        begin = time.monotonic()
        # Each message on the port, then as a one-off: the port's host connects at its first
        # message and keeps that connection while the port is open, so every sendNativeMessage
        # host is served beside it, as extensions use them.
        browser.evaluate(session, "openPort()", 10)
        for name, message in MESSAGES:
            for transport, call in [("connectNative", port_request), ("sendNativeMessage", send_once)]:
                expect_reply(call(message), message, f"{transport}, {name}")
        print(f"round trips done in {time.monotonic() - begin:.1f} s", flush=True)

        # Every message went through the stand-in application, each host greeted it with the
        # extension's origin, and the port kept one host and one connection for all its messages.
        sent = 2 * len(MESSAGES)
        checks.expect(len(stand_in.requests()) == sent,
                      f"stand-in application: expected {sent} requests, saw {stand_in.requests()}")
        for size in (0x0A0D, MAX_FRAME_LEN):
            seen = sum(f"({size} bytes)" in line for line in stand_in.requests())
            checks.expect(seen == 2, f"stand-in application: expected 2 requests of {size} bytes, saw {seen}")
        connections = 1 + len(MESSAGES)
        checks.expect(stand_in.callers() == [origin] * connections,
                      f"stand-in application: expected {connections} greetings with caller {origin}, "
                      f"saw {stand_in.callers()}")
        checks.expect([a for _, a in launches.all()] == [[origin]] * connections,
                      f"browser: expected {connections} host starts, each with the one argument {origin}; "
                      f"got {[a for _, a in launches.all()]}")

        # Application stopped: the port's stale connection fails, then the open fails; a new
        # host finds no pipe either.
        stand_in.stop()
        for what in ("first message after the stop", "second message after the stop"):
            expect_reply(port_request({"t": "ping", "while": "stopped"}), UNAVAILABLE, f"connectNative, {what}")
        expect_reply(send_once({"t": "ping", "while": "stopped"}), UNAVAILABLE, "sendNativeMessage, application stopped")

        stand_in = StandIn(wine_run, stub_exe, env)
        started.append(stand_in.stop)
        after_restart = {"t": "ping", "after": "restart", "text": "wieder da ✓"}
        expect_reply(port_request(after_restart), after_restart, "connectNative, first message after the restart")
        checks.expect(stand_in.callers() == [origin],
                      f"restarted stand-in application: expected one greeting with caller {origin}, saw {stand_in.callers()}")
        state = browser.evaluate(session, "portState()", 10)
        checks.expect(state == {"open": True, "disconnectError": None, "unexpected": []},
                      f"connectNative: expected the port open with no stray replies, got {show(state)}")
        port_host = launches.all()[0][0]

        # One byte over the limit: the host refuses the frame and ends. The browser says that the
        # host exited, or that writing to it failed when the host went before the whole body.
        before = {pid for pid, _ in launches.all()}
        over = send_once(padded(MAX_FRAME_LEN + 1, "z"))
        ended = [{"error": "Native host has exited."},
                 {"error": "Error when communicating with the native messaging host."}]
        checks.expect(over in ended, f"sendNativeMessage, 1,048,577 bytes: expected one of {ended}, got {show(over)}")
        too_large = [pid for pid, _ in launches.all() if pid not in before]
        report = launches.stderr(too_large[0]) if too_large else "(no host started)"
        checks.expect(report == 'Error: Custom { kind: InvalidData, error: "frame too large" }\n',
                      f"host, 1,048,577 bytes: expected the 'frame too large' line on standard error, got {report!r}")

        browser.evaluate(session, "closePort()", 10)
        launches.wait_ended(15)  # so that their standard error is complete
        for pid, _ in launches.all():
            if pid not in too_large:
                checks.expect(launches.stderr(pid) == "",
                              f"host {pid}{' (the port)' if pid == port_host else ''}: expected nothing on "
                              f"standard error, got {launches.stderr(pid)!r}")
        print(f"scenarios done in {time.monotonic() - begin:.1f} s", flush=True)
    finally:
        for stop in reversed(started):
            try:
                stop()
            except Exception as error:  # keep stopping the rest
                print(f"cleanup: {error}", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the Windows build folder (wine-run.sh, bin/)")
    parser.add_argument("--host", help="tarnwick_nmh.exe (default: BUILD/bin/)")
    parser.add_argument("--stub", help="tarnwick_app_stub.exe (default: BUILD/bin/)")
    args = parser.parse_args()
    args.chromium = find_chromium()
    if not args.chromium:
        print("skipped: no Chromium found (install Debian's chromium package, or set TARNWICK_CHROMIUM)")
        return SKIP
    if not os.access(args.chromium, os.X_OK):
        print(f"TARNWICK_CHROMIUM={args.chromium} is not an executable file")
        return 1

    # A time-out of the test runner ends the run through the clean-up, too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    checks = Checks()
    begin = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="tarnwick-browser-") as work:
        try:
            run(args, checks, work)
        except Failure as error:
            checks.failures.append(str(error))
            print(f"FAILED: {error}", flush=True)
    print(f"browser test: {checks.passed} checks held, {len(checks.failures)} failed, "
          f"{time.monotonic() - begin:.1f} s")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())

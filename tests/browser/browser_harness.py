"""What the two browser tests share.

Each test starts its browser with its own test add-on, and the add-on starts tarnwick_nmh.exe
under Wine (through host_wrapper.sh) as its native-messaging host. This module holds the rest:
the stand-in application tarnwick_app_stub.exe, the hosts' starts as the wrapper recorded them,
the checks, and the one scenario that both tests run, each through its own driver of the add-on.
"""
import argparse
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
UNAVAILABLE = {"code": "unavailable", "t": "error"}
MAX_FRAME_LEN = 1_048_576
# Each reply, in the add-on: a bound for a test that fails, which a busy machine must not reach
# (a Wine process can take seconds to start there); every call settles as soon as it can.
REPLY_MS = 60_000
FRAME_TOO_LARGE = 'Error: Custom { kind: InvalidData, error: "frame too large" }\n'


class Failure(Exception):
    pass


def find_browser(variable, debian, *names):
    """The browser named in the environment variable, else Debian's binary, else one on PATH."""
    configured = os.environ.get(variable)
    if configured:
        return configured
    if os.access(debian, os.X_OK):
        return debian
    return next(filter(None, map(shutil.which, names)), None)


def next_matching(items, matches, timeout):
    """Takes items from a queue until one matches or is None (its source ended), and returns
    that one; raises queue.Empty once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        item = items.get(timeout=max(0.0, deadline - time.monotonic()))
        if item is None or matches(item):
            return item


def padded(size, letter):
    """A message whose JSON text, as the browser writes it, is exactly `size` bytes."""
    return {"pad": letter * (size - len('{"pad":""}'))}


def show(value, limit=200):
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} characters)"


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


class StandIn:
    """tarnwick_app_stub.exe under Wine; closing its standard input stops it."""

    def __init__(self, wine_run, exe, env):
        # Every path of the stand-in writes a line before it ends, so an end with no line at all
        # is Wine's: seen once in CI, right after a test that ran many short Wine processes. One
        # more start is allowed for that case alone, and said.
        for attempt in (1, 2):
            self.process = subprocess.Popen(
                [wine_run, exe], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, env=env)
            self.lines = []
            self._queue = queue.Queue()
            self._changed = threading.Condition()
            self._ended = False
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()
            try:
                self.wait_for_line(lambda line: line.startswith("tarnwick_app_stub: serving "),
                                   "its pipe served", 60)
                return
            except Failure:
                if self.lines or self.process.poll() is None or attempt == 2:
                    raise
                print(f"stand-in application: Wine ended it (status {self.process.returncode}) "
                      "without running it; starting it again", flush=True)

    def _read(self):
        for raw in self.process.stderr:
            line = raw.decode(errors="replace").rstrip("\r\n")
            with self._changed:
                self.lines.append(line)
                self._changed.notify_all()
            self._queue.put(line)
        with self._changed:
            self._ended = True
            self._changed.notify_all()
        self._queue.put(None)

    def wait_for_count(self, lines_of, count, timeout=60):
        """Waits until `lines_of()` gives at least `count` lines, or the stand-in has ended: it
        logs a request or a caller on its standard error, which can arrive here after the reply
        that the browser has passed on."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(lines_of()) < count and not self._ended:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self._changed.wait(left)

    def wait_for_line(self, matches, what, timeout):
        try:
            line = next_matching(self._queue, matches, timeout)
        except queue.Empty:
            raise Failure(f"stand-in application: {what} not seen within {timeout:.0f} s") from None
        if line is None:
            raise Failure(f"stand-in application ended before {what}; it wrote: {self.lines}")
        return line

    def callers(self):
        return [m.group(1) for m in map(re.compile(r'connection \d+: caller "(.*)" -> ').match, self.lines) if m]

    def requests(self):
        return [line for line in self.lines if re.match(r"request \d+: ", line)]

    def stop(self):
        """Stops it and waits until every line it wrote is in `lines`."""
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        # Its standard error ends with it, unless a Wine process it started still holds it.
        self._reader.join(timeout=60)
        if not self._reader.is_alive():
            self.process.stderr.close()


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


def running_as(pid, name):
    """Whether process `pid` is alive and runs `name`; a zombie has an empty command line."""
    try:
        return name in open(f"/proc/{pid}/cmdline", "rb").read()
    except OSError:
        return False


class Launches:
    """The hosts the browser started, as host_wrapper.sh recorded them: each under the process
    id of the wrapper that the browser started."""

    def __init__(self, folder):
        self.folder = folder

    def _read(self, launch, kind):
        try:
            return open(os.path.join(self.folder, f"{launch}.{kind}"), "rb").read()
        except FileNotFoundError:
            return None

    def all(self):
        starts = []
        for name in os.listdir(self.folder):
            if name.endswith(".args"):
                path = os.path.join(self.folder, name)
                args = open(path, "rb").read().split(b"\0")[:-1]
                starts.append((os.stat(path).st_mtime_ns, int(name[:-5]), [a.decode() for a in args]))
        return [(launch, args) for _, launch, args in sorted(starts)]

    def stderr(self, launch):
        return (self._read(launch, "err") or b"").decode(errors="replace")

    def status(self, launch):
        """The host's exit status, or None when it has not ended by itself (yet)."""
        text = (self._read(launch, "status") or b"").strip()
        return int(text) if text else None

    def _processes(self, launch):
        host = (self._read(launch, "pid") or b"").strip()
        return [(launch, b"host_wrapper.sh")] + ([(int(host), b"tarnwick_nmh.exe")] if host else [])

    def running(self):
        return [launch for launch, _ in self.all()
                if any(running_as(pid, name) for pid, name in self._processes(launch))]

    def wait_ended(self, timeout):
        deadline = time.monotonic() + timeout
        while self.running() and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.running()

    def kill_left(self):
        for launch, _ in self.all():
            for pid, name in self._processes(launch):
                if running_as(pid, name):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass


class Rig:
    """The stand-in application, the wrapper the browser starts and what to stop at the end."""

    def __init__(self, args, work, ipc_dir):
        build = os.path.abspath(args.build)
        self.build = build
        self.wine_run = os.path.join(build, "wine-run.sh")
        self.host_exe = args.host or os.path.join(build, "bin", "tarnwick_nmh.exe")
        self.stub_exe = args.stub or os.path.join(build, "bin", "tarnwick_app_stub.exe")
        self.ctl_exe = args.ctl or os.path.join(build, "bin", "tarnwick_nmh_ctl.exe")
        self.ipc_dir = ipc_dir
        self.env = dict(os.environ, TARNWICK_IPC_DIR=ipc_dir)
        self.work = work
        launch_dir = os.path.join(work, "launches")
        os.mkdir(launch_dir)
        self.launches = Launches(launch_dir)
        self.wrapper = os.path.join(work, "host_wrapper.sh")
        shutil.copy(os.path.join(HERE, "host_wrapper.sh"), self.wrapper)
        os.chmod(self.wrapper, 0o755)
        with open(os.path.join(work, "host.env"), "w") as settings:
            for name, value in [("WINE_RUN", self.wine_run), ("NMH_EXE", self.host_exe),
                                ("TARNWICK_IPC_DIR", ipc_dir), ("LAUNCH_DIR", launch_dir)]:
                settings.write(f"{name}='{value}'\n")
        self._started = []  # what to stop at the end, last first
        self.stand_in = None

    def on_stop(self, stop):
        self._started.append(stop)

    def start_wine(self):
        # Under ctest the test has a prefix and a wineserver of its own (wine-test.py), which
        # nothing here may stop. Started by hand, it uses the build tree's prefix and keeps one
        # server for its run unless one serves that prefix already.
        if "WINEPREFIX" in os.environ:
            return
        if not wineserver_running(os.path.join(self.build, "wineprefix")):
            subprocess.run([os.path.join(self.build, "wine-server.sh"), "start"], check=True, timeout=120)
            self.on_stop(lambda: subprocess.run([os.path.join(self.build, "wine-server.sh"), "stop"], timeout=60))

    def start_stand_in(self):
        self.stand_in = StandIn(self.wine_run, self.stub_exe, self.env)
        self.on_stop(self.stand_in.stop)
        return self.stand_in

    def stop_all(self):
        for stop in reversed(self._started):
            try:
                stop()
            except Exception as error:  # keep stopping the rest
                print(f"cleanup: {error}", file=sys.stderr)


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


class AddOn:
    """What the scenario needs of a browser test: its add-on's calls, each settling within
    REPLY_MS, and what this browser is expected to do."""

    caller = ""  # the caller the host greets the application with
    over_limit = []  # what sendNativeMessage may settle with when the host refuses a frame

    def launch_args(self):
        """The arguments the browser is expected to start the host with."""
        raise NotImplementedError

    def open_port(self):
        raise NotImplementedError

    def port_request(self, message):
        raise NotImplementedError

    def send_once(self, message):
        raise NotImplementedError

    def port_state(self):
        raise NotImplementedError

    def close_port(self):
        raise NotImplementedError


def exercise(addon, rig, checks):
    """Round trips through a port and one-off messages, the application stopped and restarted
    under an open port, a frame over the limit, and how every host ended."""
    launches = rig.launches
    stand_in = rig.stand_in
    caller = addon.caller

    def expect_reply(result, expected, what):
        # After a missed reply the rest would only wait out their time-outs as well.
        if "timeout" in result:
            raise Failure(f"{what}: no reply within {REPLY_MS / 1000:.0f} s (expected {show(expected)})")
        checks.expect(result == {"reply": expected}, f"{what}: expected reply {show(expected)}, got {show(result)}")

    begin = time.monotonic()
    # Each message on the port, then as a one-off: the port's host connects at its first
    # message and keeps that connection while the port is open, so every sendNativeMessage
    # host is served beside it, as add-ons use them.
    addon.open_port()
    for name, message in MESSAGES:
        for transport, call in [("connectNative", addon.port_request), ("sendNativeMessage", addon.send_once)]:
            expect_reply(call(message), message, f"{transport}, {name}")
    print(f"round trips done in {time.monotonic() - begin:.1f} s", flush=True)

    # Every message went through the stand-in application, each host greeted it with the
    # add-on's caller, and the port kept one host and one connection for all its messages.
    sent = 2 * len(MESSAGES)
    stand_in.wait_for_count(stand_in.requests, sent)
    stand_in.wait_for_count(stand_in.callers, 1 + len(MESSAGES))
    checks.expect(len(stand_in.requests()) == sent,
                  f"stand-in application: expected {sent} requests, saw {stand_in.requests()}")
    for size in (0x0A0D, MAX_FRAME_LEN):
        seen = sum(f"({size} bytes)" in line for line in stand_in.requests())
        checks.expect(seen == 2, f"stand-in application: expected 2 requests of {size} bytes, saw {seen}")
    connections = 1 + len(MESSAGES)
    checks.expect(stand_in.callers() == [caller] * connections,
                  f"stand-in application: expected {connections} greetings with caller {caller}, "
                  f"saw {stand_in.callers()}")
    expected_args = addon.launch_args()
    for _, args in launches.all()[:1]:
        print(f"the browser started the first host with the arguments {args}", flush=True)
    checks.expect([a for _, a in launches.all()] == [expected_args] * connections,
                  f"browser: expected {connections} host starts, each with the arguments {expected_args}; "
                  f"got {[a for _, a in launches.all()]}")

    # Application stopped: the port's stale connection fails, then the open fails; a new host
    # finds no pipe either.
    stand_in.stop()
    for what in ("first message after the stop", "second message after the stop"):
        expect_reply(addon.port_request({"t": "ping", "while": "stopped"}), UNAVAILABLE, f"connectNative, {what}")
    expect_reply(addon.send_once({"t": "ping", "while": "stopped"}), UNAVAILABLE,
                 "sendNativeMessage, application stopped")

    stand_in = rig.start_stand_in()
    after_restart = {"t": "ping", "after": "restart", "text": "wieder da ✓"}
    expect_reply(addon.port_request(after_restart), after_restart, "connectNative, first message after the restart")
    stand_in.wait_for_count(stand_in.callers, 1)
    checks.expect(stand_in.callers() == [caller],
                  f"restarted stand-in application: expected one greeting with caller {caller}, "
                  f"saw {stand_in.callers()}")
    state = addon.port_state()
    checks.expect(state == {"open": True, "disconnectError": None, "unexpected": []},
                  f"connectNative: expected the port open with no stray replies, got {show(state)}")
    port_host = launches.all()[0][0]

    # One byte over the limit: the host refuses the frame and ends, before the application
    # sees any of it.
    before = {launch for launch, _ in launches.all()}
    over = addon.send_once(padded(MAX_FRAME_LEN + 1, "z"))
    checks.expect(over in addon.over_limit,
                  f"sendNativeMessage, 1,048,577 bytes: expected one of {addon.over_limit}, got {show(over)}")
    too_large = [launch for launch, _ in launches.all() if launch not in before]
    report = launches.stderr(too_large[0]) if too_large else "(no host started)"
    checks.expect(report == FRAME_TOO_LARGE,
                  f"host, 1,048,577 bytes: expected the 'frame too large' line on standard error, got {report!r}")

    addon.close_port()
    left = launches.wait_ended(60)
    checks.expect(left == [], f"hosts still running 60 s after their input closed: {left}")
    stand_in.wait_for_count(stand_in.requests, 1)
    checks.expect(len(stand_in.requests()) == 1,
                  f"restarted stand-in application: expected only the request after the restart, "
                  f"saw {stand_in.requests()}")
    for launch, _ in launches.all():
        name = f"host {launch}{' (the port)' if launch == port_host else ''}"
        if launch in too_large:
            checks.expect(launches.status(launch) == 1,
                          f"{name}, 1,048,577 bytes: expected exit status 1, got {launches.status(launch)}")
            continue
        checks.expect(launches.status(launch) == 0,
                      f"{name}: expected to end by itself with status 0, got {launches.status(launch)}")
        checks.expect(launches.stderr(launch) == "",
                      f"{name}: expected nothing on standard error, got {launches.stderr(launch)!r}")
    print(f"scenarios done in {time.monotonic() - begin:.1f} s", flush=True)


def main(doc, name, finders, missing, run, stand_in=True):
    """Parses the common options, finds each browser of `finders` (a name and its finder), skips
    with the message `missing` when none is found, and runs `run(args, rig, checks)` in a fresh
    folder, with the stand-in application served unless `stand_in` is false; returns the exit
    status. `args.browsers` maps the name of each browser found to its executable."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the Windows build folder (wine-run.sh, bin/)")
    parser.add_argument("--host", help="tarnwick_nmh.exe (default: BUILD/bin/)")
    parser.add_argument("--stub", help="tarnwick_app_stub.exe (default: BUILD/bin/)")
    parser.add_argument("--ctl", help="tarnwick_nmh_ctl.exe (default: BUILD/bin/)")
    parser.add_argument("--time-limit", type=int, default=270, help="seconds for the whole test (default: 270)")
    args = parser.parse_args()
    args.browsers = {browser: path for browser, path in ((b, find()) for b, find in finders.items()) if path}
    if not args.browsers:
        print(f"skipped: {missing}")
        return SKIP
    for path in args.browsers.values():
        if not os.access(path, os.X_OK):
            print(f"{path} is not an executable file")
            return 1

    # A time-out of the test runner ends the run through the clean-up, too; the harness's own
    # limit comes first, since a runner may kill without asking.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))

    def out_of_time(*_):
        raise Failure(f"the test took over {args.time_limit} s")

    signal.signal(signal.SIGALRM, out_of_time)
    checks = Checks()
    begin = time.monotonic()
    with tempfile.TemporaryDirectory(prefix=f"tarnwick-{name}-") as work:
        rig = Rig(args, work, f"{name}-test-{os.getpid()}")
        try:
            signal.alarm(args.time_limit)
            rig.start_wine()
            if stand_in:
                rig.start_stand_in()
            run(args, rig, checks)
        except Failure as error:
            checks.failures.append(str(error))
            print(f"FAILED: {error}", flush=True)
        finally:
            signal.alarm(0)
            rig.stop_all()
    print(f"{name} test: {checks.passed} checks held, {len(checks.failures)} failed, "
          f"{time.monotonic() - begin:.1f} s")
    return 1 if checks.failures else 0

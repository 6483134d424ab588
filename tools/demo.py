#!/usr/bin/env python3
"""Runs tarnwick_nmh.exe under Wine the way a browser does, against the stand-in application.

Sends a few sample frames and shows each request and reply decoded; then stops the stand-in
application (the replies become the unavailable error), starts it again and shows that the
host reconnects. Options after "--" go to the stand-in, which then breaks the pipe's rules as
they say (tarnwick_app_stub.exe --help lists them), and only the frames are sent. --own-app
talks to the server that already serves the pipe instead of a stand-in.
"""
import argparse
import json
import os
import select
import struct
import subprocess
import sys
import threading
import time

ORIGIN = "chrome-extension://knldjmfmopnpolahpmmgbagdohdnhkik/"
SAMPLES = [{"t": "ping"}, {"t": "note", "text": "Grüße aus Tarnwick \u2713"}, {"t": "list", "items": [1, 2, 3]}]


def read_exact(stream, size, deadline):
    data = b""
    while len(data) < size:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            return None
        chunk = os.read(stream.fileno(), size - len(data))
        if not chunk:
            raise EOFError("the host closed its standard output")
        data += chunk
    return data


class Host:
    def __init__(self, build, env):
        self.process = subprocess.Popen(
            [os.path.join(build, "wine-run.sh"), os.path.join(build, "bin", "tarnwick_nmh.exe"), ORIGIN],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

    def send(self, body):
        self.process.stdin.write(struct.pack("<I", len(body)) + body)
        self.process.stdin.flush()
        print(f"  -> {body.decode()}", flush=True)

    def receive(self, wait):
        """The next reply, or None when none came within `wait` seconds."""
        deadline = time.monotonic() + wait
        field = read_exact(self.process.stdout, 4, deadline)
        if field is None:
            return None
        (length,) = struct.unpack("<I", field)
        reply = read_exact(self.process.stdout, length, deadline + 60)
        print(f"  <- {reply.decode(errors='replace') if reply else '(empty frame)'}", flush=True)
        return reply

    def close(self):
        self.process.stdin.close()
        status = self.process.wait(timeout=20)
        error = self.process.stderr.read().decode(errors="replace")
        return status, error


class StandIn:
    """The stand-in application as a child process; closing its standard input stops it."""

    def __init__(self, build, env, options):
        self.process = subprocess.Popen(
            [os.path.join(build, "wine-run.sh"), os.path.join(build, "bin", "tarnwick_app_stub.exe"), *options],
            stdin=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.serving = threading.Event()
        self.printer = threading.Thread(target=self._show_log, daemon=True)
        self.printer.start()
        if not self.serving.wait(timeout=20):
            raise TimeoutError("the stand-in application did not start serving")

    def _show_log(self):
        for raw in self.process.stderr:
            line = raw.decode(errors="replace").rstrip()
            print(f"      [app] {line}", flush=True)
            if "serving" in line:
                self.serving.set()

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=20)
        self.printer.join(timeout=5)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build", "windows"))
    parser.add_argument("--own-app", action="store_true",
                        help="talk to the server that already serves the pipe named by this environment")
    parser.add_argument("--message", action="append", metavar="JSON",
                        help="send this instead of the samples (repeatable)")
    parser.add_argument("--wait", type=float, default=20.0, metavar="SECONDS",
                        help="how long to wait for each reply (the host itself never gives up)")
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    args = parser.parse_args(argv[:split])
    stand_in_options = argv[split + 1:]
    if args.own_app and stand_in_options:
        parser.error("stand-in options need the stand-in, not --own-app")
    build = os.path.abspath(args.build)
    env = dict(os.environ) if args.own_app else dict(os.environ, TARNWICK_IPC_DIR=f"demo-{os.getpid()}")
    messages = [json.loads(text) for text in args.message] if args.message else SAMPLES

    # A persistent wineserver makes each start fast; starting one ends every Wine process of the
    # prefix, so it is left alone when an application of the user's already runs there.
    if not args.own_app:
        subprocess.run([os.path.join(build, "wine-server.sh"), "start"], check=True)
    app = None
    try:
        if args.own_app:
            print(f"host started for {ORIGIN}, towards the application that serves the pipe")
        else:
            print(f"stand-in application running; host started for {ORIGIN}")
            app = StandIn(build, env, stand_in_options)
        host = Host(build, env)

        def exchange(message):
            host.send(json.dumps(message, ensure_ascii=False, separators=(",", ":")).encode())
            reply = host.receive(args.wait)
            if reply is None:
                print(f"  (no reply within {args.wait:g} s: the host waits on, without a time limit,"
                      " and reads no further message)", flush=True)
            return reply is not None

        answered = all(exchange(message) for message in messages)
        # The stop and restart belong to the plain tour; a fault or a chosen message is shown alone.
        if app and answered and not stand_in_options and not args.message:
            print("stand-in application stopped")
            app.stop()
            answered = exchange({"t": "ping", "while": "stopped"})
            if answered:
                print("stand-in application started again")
                app = StandIn(build, env, stand_in_options)
                answered = exchange({"t": "ping", "after": "restart"})
        if app and not answered:
            print("stand-in application stopped")
            app.stop()
            app = None
            if host.receive(args.wait) is None:
                print("  (still no reply)")

        status, error = host.close()
        if app:
            app.stop()
        print(f"host ended with status {status}" + (f": {error.strip()}" if error else ""))
        return status
    finally:
        if not args.own_app:
            subprocess.run([os.path.join(build, "wine-server.sh"), "stop"], check=False)


if __name__ == "__main__":
    sys.exit(main())

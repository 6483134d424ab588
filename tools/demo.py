#!/usr/bin/env python3
"""Runs tarnwick_nmh.exe under Wine the way a browser does, against the stand-in application.

Sends a few sample frames and shows each request and reply decoded; then stops the stand-in
application (the replies become the unavailable error), starts it again and shows that the
host reconnects.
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


def read_exact(stream, size, deadline):
    data = b""
    while len(data) < size:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise TimeoutError("no reply from the host in time")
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

    def exchange(self, message, timeout=20.0):
        body = json.dumps(message, ensure_ascii=False, separators=(",", ":")).encode()
        self.process.stdin.write(struct.pack("<I", len(body)) + body)
        self.process.stdin.flush()
        deadline = time.monotonic() + timeout
        (length,) = struct.unpack("<I", read_exact(self.process.stdout, 4, deadline))
        reply = read_exact(self.process.stdout, length, deadline)
        print(f"  -> {body.decode()}", flush=True)
        print(f"  <- {reply.decode(errors='replace')}", flush=True)
        return json.loads(reply)

    def close(self):
        self.process.stdin.close()
        status = self.process.wait(timeout=20)
        error = self.process.stderr.read().decode(errors="replace")
        return status, error


class StandIn:
    """The stand-in application as a child process; closing its standard input stops it."""

    def __init__(self, build, env):
        self.process = subprocess.Popen(
            [os.path.join(build, "wine-run.sh"), os.path.join(build, "bin", "tarnwick_app_stub.exe")],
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
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build", "windows"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    env = dict(os.environ, TARNWICK_IPC_DIR=f"demo-{os.getpid()}")

    subprocess.run([os.path.join(build, "wine-server.sh"), "start"], check=True)
    try:
        print(f"stand-in application running; host started for {ORIGIN}")
        app = StandIn(build, env)
        host = Host(build, env)
        samples = [{"t": "ping"}, {"t": "note", "text": "Grüße aus Tarnwick \u2713"}, {"t": "list", "items": [1, 2, 3]}]
        for message in samples:
            host.exchange(message)

        print("stand-in application stopped")
        app.stop()
        host.exchange({"t": "ping", "while": "stopped"})

        print("stand-in application started again")
        app = StandIn(build, env)
        host.exchange({"t": "ping", "after": "restart"})

        status, error = host.close()
        app.stop()
        print(f"host ended with status {status}" + (f": {error.strip()}" if error else ""))
        return status
    finally:
        subprocess.run([os.path.join(build, "wine-server.sh"), "stop"], check=False)


if __name__ == "__main__":
    sys.exit(main())

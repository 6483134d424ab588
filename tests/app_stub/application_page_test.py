#!/usr/bin/env python3
"""Runs every command of docs/application.md as written, from the top of the source tree.

Each line of a ```sh block is one command. The build command is left out: this test runs from
the build it makes, and running it again here would reconfigure the tree under test. Every
command must end with status 0 within the time limit, and what a command prints on the page
right after it (a plain ``` block) must be what it prints here.

The commands run in a Wine prefix of this test's own: the demo ends every Wine process of its
prefix when it starts, which would end the wineserver that the other tests share.
"""
import argparse
import os
import re
import subprocess
import sys

BLOCK = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
LEFT_OUT = ("cmake ",)
TIME_LIMIT = 120


def commands_and_outputs(page):
    """(command lines, the plain block after them or None) for each ```sh block."""
    blocks = [(m.group(1), m.group(2)) for m in BLOCK.finditer(page)]
    found = []
    for i, (kind, text) in enumerate(blocks):
        if kind != "sh":
            continue
        lines = [line for line in text.splitlines() if line.strip() and not line.startswith(LEFT_OUT)]
        following = blocks[i + 1] if i + 1 < len(blocks) else None
        output = following[1] if following and following[0] == "" else None
        found.append((lines, output))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--prefix", required=True, help="the Wine prefix of this test")
    args = parser.parse_args()
    source = os.path.realpath(args.source)
    if os.path.realpath(args.build) != os.path.join(source, "build", "windows"):
        print(f"skipped: the page's commands use build/windows/, and this build is {args.build}")
        return 77
    with open(os.path.join(source, "docs", "application.md"), encoding="utf-8") as page:
        blocks = commands_and_outputs(page.read())

    env = dict(os.environ, WINEPREFIX=os.path.realpath(args.prefix))
    env.pop("TARNWICK_IPC_DIR", None)
    os.makedirs(env["WINEPREFIX"], exist_ok=True)
    server = os.path.join(source, "build", "windows", "wine-server.sh")
    failures = []
    ran = 0
    # Makes the prefix, so that Wine's words about making it are not taken for a command's output.
    subprocess.run([server, "start"], env=env, check=True)
    try:
        for lines, expected in blocks:
            printed = ""
            for command in lines:
                print(f"$ {command}", flush=True)
                try:
                    done = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=source, env=env,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, timeout=TIME_LIMIT)
                except subprocess.TimeoutExpired:
                    failures.append(f"{command}: still running after {TIME_LIMIT} s")
                    continue
                ran += 1
                text = done.stdout.decode(errors="replace")
                print(text, end="", flush=True)
                printed += text
                if done.returncode != 0:
                    failures.append(f"{command}: status {done.returncode}")
            if expected is not None and printed != expected:
                failures.append(f"{lines[-1]}: printed\n{printed}instead of what the page shows:\n{expected}")
    finally:
        subprocess.run([server, "stop"], env=env, check=False)

    if ran == 0:
        failures.append("no command found on the page")
    for failure in failures:
        print(f"FAILED: {failure}")
    print(f"{ran} commands run, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

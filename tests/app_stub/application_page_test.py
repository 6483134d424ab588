#!/usr/bin/env python3
"""Runs every command of docs/application.md as written, from the top of the source tree.

Each line of a ```sh block is one command. The build command is left out: this test runs from
the build it makes, and running it again here would reconfigure the tree under test. Every
command must end with status 0 within the time limit, and what a command prints on the page
right after it (a plain ``` block) must be what it prints here.

The commands run in a Wine prefix of this test's own, a copy of the build tree's template: the
demo ends every Wine process of its prefix when it starts, which would end the wineserver of any
other test there. With --part K/N this run takes every N-th unit from the K-th: a block whose
output the page shows, run in order, or one command of any other block, which stands alone.
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import wine_process  # noqa: E402  (a command run again if Wine's loader ended its last process)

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


def units(blocks):
    """The pieces that can run apart: (command lines, expected output or None)."""
    found = []
    for lines, expected in blocks:
        if expected is None:
            found.extend(([line], None) for line in lines)
        else:
            found.append((lines, expected))
    return found


def part(text):
    number, count = (int(n) for n in text.split("/"))
    if not 1 <= number <= count:
        raise argparse.ArgumentTypeError(f"{text}: not K/N with 1 <= K <= N")
    return number, count


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--wine-test", required=True, help="the build tree's wine-test.py")
    parser.add_argument("--part", type=part, default=(1, 1), metavar="K/N")
    args = parser.parse_args()
    source = os.path.realpath(args.source)
    if os.path.realpath(args.build) != os.path.join(source, "build", "windows"):
        print(f"skipped: the page's commands use build/windows/, and this build is {args.build}")
        return 77
    with open(os.path.join(source, "docs", "application.md"), encoding="utf-8") as page:
        every_unit = units(commands_and_outputs(page.read()))
    number, count = args.part
    mine = every_unit[number - 1::count]

    copy = subprocess.run([sys.executable, args.wine_test, "copy", f"application_page_{number}_of_{count}"],
                          stdout=subprocess.PIPE, text=True, check=True)
    env = dict(os.environ, WINEPREFIX=copy.stdout.strip())
    env.pop("TARNWICK_IPC_DIR", None)
    server = os.path.join(source, "build", "windows", "wine-server.sh")
    failures = []
    ran = 0
    # The session's services start with the first Wine process and keep its descriptors: started
    # here, they hold none of the pipes that this test reads a command's output from.
    subprocess.run([server, "start"], env=env, check=True)
    try:
        for lines, expected in mine:
            printed = ""
            for command in lines:
                print(f"$ {command}", flush=True)
                try:
                    # The page's commands show the same state again when run again.
                    done = wine_process.run(["bash", "-o", "pipefail", "-c", command], cwd=source,
                                            env=env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            timeout=TIME_LIMIT)
                except subprocess.TimeoutExpired as late:
                    # What it printed until then, and what its prefix was running, show where
                    # it waited.
                    so_far = (late.stdout or b"").decode(errors="replace")
                    running = "\n".join(map(str, wine_process.processes_of(env["WINEPREFIX"]))) or "(none)"
                    failures.append(f"{command}: still running after {TIME_LIMIT} s, having "
                                    f"printed:\n{so_far}\nthe prefix's processes then:\n{running}")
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

    if not every_unit:
        failures.append("no command found on the page")
    for failure in failures:
        print(f"FAILED: {failure}")
    print(f"{ran} commands run, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

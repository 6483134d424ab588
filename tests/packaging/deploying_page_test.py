#!/usr/bin/env python3
"""Runs every command of docs/deploying.md as written, in the page's order, under Wine.

Each line of a ```bat block is one command of an administrator's command prompt. It runs in
Wine's cmd.exe, from the release folder, which holds the package, as the one line of a batch file:
Wine hands cmd.exe a command line only after quoting it again, which a command with quotes of its
own does not survive. Every command must end with status 0. The report that the page's check
writes is read back: every browser must be known and work, and no policy may be ignored, as one
that reg.exe stored other than the page means would be. Blocks of other kinds (PowerShell) are
not run: Wine has no PowerShell.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import wine_paths  # noqa: E402  (Windows names of the test's files, without a Wine process)
import wine_process  # noqa: E402  (a Wine process run again if Wine's loader ended it)

BAT_BLOCK = re.compile(r"^```bat\n(.*?)^```$", re.MULTILINE | re.DOTALL)
# The file that a command's standard output goes to: > "FILE"
REPORT_FILE = re.compile(r'check --json > "([^"]+)"')


def page_commands(page):
    return [line for block in BAT_BLOCK.findall(page) for line in block.splitlines() if line.strip()]


class Prompt:
    """One command at a time in Wine's cmd.exe, as a batch file of that line."""

    def __init__(self, wine_run, work, cwd):
        self.wine_run = wine_run
        self.work = work
        self.cwd = cwd

    def run(self, command):
        with tempfile.NamedTemporaryFile("w", suffix=".cmd", dir=self.work, delete=False,
                                         newline="\r\n", encoding="utf-8") as batch:
            batch.write(f"@echo off\n{command}\nexit /b %errorlevel%\n")
        try:
            windows = wine_paths.windows_path(batch.name, os.environ["WINEPREFIX"])
            # Every command of the page shows the same state again when run again.
            return wine_process.run([self.wine_run, "cmd", "/c", windows], cwd=self.cwd,
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    errors="replace", timeout=300)
        finally:
            os.remove(batch.name)


def report_faults(report):
    """What the report of the per-machine install, with the page's policies, must not say: every
    browser works, Chrome, Edge and Brave start the host directly as the page sets, and none
    ignores a policy."""
    faults = []
    if report["exit_status"] != 0:
        faults.append(f"exit status {report['exit_status']}")
    for browser in report["browsers"]:
        name = browser["browser"]
        if not (browser["known"] and browser["works"]):
            faults.append(f"{name}: known {browser['known']}, works {browser['works']}")
        ways = [start["as"] for start in browser["starts"]]
        if name in ("Chrome", "Edge", "Brave") and ways != ["direct"]:
            faults.append(f"{name} starts the host {ways}")
        for step in browser["steps"]:
            if step["step"] == "policy" and " ignores it" in step["found"]:
                faults.append(f"{name}: {step['found']}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--page", required=True)
    parser.add_argument("--release", required=True, help="the folder that holds the packages")
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    with open(args.page, encoding="utf-8") as page:
        commands = page_commands(page.read())
    prompt = Prompt(args.wine_run, args.work, args.release)
    failures = []
    reports = 0
    for command in commands:
        print(f"> {command}", flush=True)
        done = prompt.run(command)
        print(done.stdout + done.stderr, end="", flush=True)
        if done.returncode != 0:
            failures.append(f"{command}: status {done.returncode}")
        if written := REPORT_FILE.search(command):
            # Read also after a failure: it says why.
            reports += 1
            shown = prompt.run(f'type "{written.group(1)}"')
            try:
                faults = report_faults(json.loads(shown.stdout))
            except ValueError as error:
                faults = [f"not a JSON report ({error}): {shown.stdout[:500]}{shown.stderr}"]
            failures.extend(f"{command}: {fault}" for fault in faults)
    if not commands:
        failures.append("no command found on the page")
    if not reports:
        failures.append("the page runs no check --json into a file")
    for failure in failures:
        print(f"FAILED: {failure}")
    print(f"{len(commands)} commands run, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

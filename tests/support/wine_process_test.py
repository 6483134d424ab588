#!/usr/bin/env python3
"""A command that Wine ended (its loader after the work, or before the program started) is run
once more, by the tests' own runs of Windows programs and by the runner of each Windows test;
any other end is left as it is.

Wine's faults are rare and cannot be caused, so a shell command stands in for the Wine process:
it counts its runs in a file and ends the way it is told for each run."""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import wine_process  # noqa: E402

FAULT_LINE = ("Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion "
              "`ns != LM_ID_BASE || i == nloaded' failed!")
NOT_STARTED = ("Application could not be started, or no application associated with the specified "
               "file.\nShellExecuteEx failed: Internal error.")
CONFIG = {}


class Command:
    """sh -c: the n-th run writes ENDS[n]'s text to standard error and ends with its status."""

    def __init__(self, folder, *ends):
        self.count = os.path.join(folder, "runs")
        with open(self.count, "w"):
            pass
        steps = []
        for n, (status, text) in enumerate(ends, start=1):
            with open(os.path.join(folder, f"text{n}"), "w") as f:
                f.write(text + "\n")
            steps.append(f'[ "$n" = {n} ] && {{ cat "{folder}/text{n}" >&2; exit {status}; }}')
        self.args = ["sh", "-c", f'echo run >>"{self.count}"; n=$(wc -l <"{self.count}"); '
                     + "; ".join(steps) + "; exit 99"]

    def runs(self):
        with open(self.count) as f:
            return len(f.read().split())


# (what, how each run ends: (status, standard error), the status seen, the runs made)
CASES = [
    ("the fault, then the work", [(127, FAULT_LINE), (0, "done")], 0, 2),
    ("the fault twice", [(127, FAULT_LINE), (127, FAULT_LINE), (0, "")], 127, 2),
    ("status 127 with another text", [(127, "wine: cannot find 'x.exe'"), (0, "")], 127, 1),
    ("the fault's text with another status", [(1, FAULT_LINE), (0, "")], 1, 1),
    ("the program's own failure", [(3, "tarnwick_nmh_ctl: no"), (0, "")], 3, 1),
    ("not started, then the work", [(1, NOT_STARTED), (0, "done")], 0, 2),
    ("not started twice", [(1, NOT_STARTED), (1, NOT_STARTED), (0, "")], 1, 2),
    ("status 1 of the program's own", [(1, "msiexec: error 1603"), (0, "")], 1, 1),
    ("the not-started text with another status", [(2, NOT_STARTED), (0, "")], 2, 1),
]


class Runs(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(dir=CONFIG["work"])

    def command(self, ends):
        return Command(tempfile.mkdtemp(dir=self.folder), *ends)

    def test_only_wines_faults_run_a_command_again(self):
        # Standard error on its own, and within the output.
        captures = [dict(capture_output=True, text=True),
                    dict(stdout=subprocess.PIPE, stderr=subprocess.STDOUT)]
        for what, ends, status, runs in CASES:
            for capture in captures:
                with self.subTest(what, **capture):
                    command = self.command(ends)
                    result = wine_process.run(command.args, **capture)
                    self.assertEqual((result.returncode, command.runs()), (status, runs))

    def test_a_command_whose_errors_are_not_read_is_refused(self):
        with self.assertRaises(ValueError):
            wine_process.run(["true"], stdout=subprocess.PIPE)

    def test_the_test_runner_runs_a_test_again_in_a_fresh_copy_only_after_wines_faults(self):
        for n, (what, ends, status, runs) in enumerate(CASES):
            with self.subTest(what):
                command = self.command(ends)
                result = subprocess.run(
                    [sys.executable, CONFIG["wine_test"], "run", f"wine_process_test_{n}", "--",
                     *command.args], capture_output=True, text=True, timeout=300)
                self.assertEqual((result.returncode, command.runs()), (status, runs),
                                 result.stdout + result.stderr)
                # What the test wrote to its standard error is passed on.
                self.assertIn(ends[0][1], result.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-test", required=True)
    parser.add_argument("--work", required=True)
    args, rest = parser.parse_known_args()
    CONFIG.update(wine_test=args.wine_test, work=args.work)
    os.makedirs(args.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)

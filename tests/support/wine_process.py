"""Windows programs run under Wine from a test, and the ways Wine ends one that are not the
program's doing.

- glibc 2.36 can fail an assertion in its own exit code when a Wine process ends while another
  of its threads is still loading a library. The process has done its work by then (the Windows
  program has ended), but its status is 127 instead of the program's exit code, and its standard
  error ends with LOADER_FAULT. Under load about one Wine process in a thousand ends that way.
- Wine sometimes fails to load the program it was asked to start, and then hands the name to
  start.exe, whose ShellExecuteEx fails too: status 1 and NOT_STARTED on standard error, without
  the program having run at all. It happened once under load, to an msiexec.

A test that runs a program whose work can be done again runs it once more then, and says so;
any other status or text is the program's own and is judged as it is."""

import os
import subprocess
import sys
from typing import NamedTuple

LOADER_FAULT = "Inconsistency detected by ld.so: dl-fini.c"
LOADER_FAULT_STATUS = 127
NOT_STARTED = "ShellExecuteEx failed"
NOT_STARTED_STATUS = 1


def wine_fault(status, output):
    """What Wine did, if a Wine process with this status and standard error (or output that holds
    it) was ended by Wine and not by its program; else None."""
    text = output.decode(errors="replace") if isinstance(output, bytes) else output or ""
    if status == LOADER_FAULT_STATUS and LOADER_FAULT in text:
        return f"Wine's loader ended it after its work (status {status}, {LOADER_FAULT!r})"
    if status == NOT_STARTED_STATUS and NOT_STARTED in text:
        return f"Wine did not start the program (status {status}, {NOT_STARTED!r})"
    return None


def run(args, **kwargs):
    """subprocess.run of a Wine command whose work can be done again, with its standard error
    captured (on its own or in its output): run a second time, once, if Wine ended the first."""
    captured = kwargs.get("capture_output") or kwargs.get("stderr") == subprocess.PIPE or (
        kwargs.get("stderr") == subprocess.STDOUT and kwargs.get("stdout") == subprocess.PIPE)
    if not captured:
        raise ValueError("wine_process.run needs the standard error captured")
    result = subprocess.run(args, **kwargs)
    errors = result.stderr if result.stderr is not None else result.stdout
    fault = wine_fault(result.returncode, errors)
    if fault is None:
        return result
    print(f"{describe(args)}: {fault}; running it once more", file=sys.stderr, flush=True)
    return subprocess.run(args, **kwargs)


def describe(args):
    """The command by the name of its program, or of the Windows program that Wine runs."""
    names = [os.path.basename(str(arg)) for arg in args[:2]]
    return " ".join(names)


class PrefixProcess(NamedTuple):
    pid: int
    state: str  # as ps shows it: R, S, D, Z, ...
    program: str  # the executable's path, or "" once it has ended
    command: str

    def __str__(self):
        return f"{self.pid} {self.state} {self.command}"


def processes_of(prefix):
    """Each process whose WINEPREFIX is the prefix: what a command that did not end was waiting
    with, or what a prefix's server left behind."""
    wanted = b"WINEPREFIX=" + os.fsencode(prefix)
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if wanted not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        try:
            program = os.readlink(f"/proc/{pid}/exe")
        except OSError:  # a zombie has none
            program = ""
        found.append(PrefixProcess(int(pid), state, program, command))
    return found

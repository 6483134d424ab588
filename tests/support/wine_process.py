"""Windows programs run under Wine from a test, and the one way Wine ends one that is not the
program's doing.

glibc 2.36 can fail an assertion in its own exit code when a Wine process ends while another of
its threads is still loading a library. The process has done its work by then (the Windows
program has ended), but its status is 127 instead of the program's exit code, and its standard
error ends with LOADER_FAULT. Under load about one Wine process in a thousand ends that way.
A test that runs a program whose work can be done again runs it once more then, and says so;
any other status or text is the program's own and is judged as it is."""

import os
import subprocess
import sys

LOADER_FAULT = "Inconsistency detected by ld.so: dl-fini.c"
LOADER_FAULT_STATUS = 127


def ended_by_loader_fault(status, output):
    """Whether a Wine process with this status and standard error (or output that holds it) was
    ended by the loader."""
    text = output.decode(errors="replace") if isinstance(output, bytes) else output or ""
    return status == LOADER_FAULT_STATUS and LOADER_FAULT in text


def run(args, **kwargs):
    """subprocess.run of a Wine command whose work can be done again, with its standard error
    captured (on its own or in its output): run a second time, once, if the loader ended the
    first."""
    captured = kwargs.get("capture_output") or kwargs.get("stderr") == subprocess.PIPE or (
        kwargs.get("stderr") == subprocess.STDOUT and kwargs.get("stdout") == subprocess.PIPE)
    if not captured:
        raise ValueError("wine_process.run needs the standard error captured")
    result = subprocess.run(args, **kwargs)
    errors = result.stderr if result.stderr is not None else result.stdout
    if not ended_by_loader_fault(result.returncode, errors):
        return result
    print(f"{describe(args)}: Wine's loader ended it after its work (status {result.returncode}, "
          f"{LOADER_FAULT!r}); running it once more", file=sys.stderr, flush=True)
    return subprocess.run(args, **kwargs)


def describe(args):
    """The command by the name of its program, or of the Windows program that Wine runs."""
    names = [os.path.basename(str(arg)) for arg in args[:2]]
    return " ".join(names)


def processes_of(prefix):
    """'PID STATE COMMAND' of each process whose WINEPREFIX is the prefix: what a command that
    did not end was waiting with."""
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
        found.append(f"{pid} {state} {command}")
    return found

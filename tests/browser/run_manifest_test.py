#!/usr/bin/env python3
"""Host manifests as the real browsers judge them, held against tarnwick_nmh_ctl check.

Each row of ROWS is the text of a host manifest. Headless Chromium and Firefox ESR read it from
where each reads manifests on Linux, and the test extension (add-on) sends one sendNativeMessage:
the browser starts the row's host, or answers that the host is not found or (Chromium) that the
extension may not use it. The same text, with its path naming tarnwick_nmh.exe, is registered
under Wine, and tarnwick_nmh_ctl check, asked about the same extension and add-on, must give the
same verdict for Chromium and for Firefox.
The browsers read a manifest with the same code on every platform; only the path rules differ,
so every row's path is absolute and names a host that exists.

Both browsers read the manifest again for each message, so each starts once for the whole table,
and the three columns run side by side. Each row also holds the verdicts the browsers gave in the
versions of RECORDED: a browser that answers otherwise is named with the row and both verdicts.

Exit status: 0 when every verdict agrees, 1 when one does not, 77 when neither browser is found.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from typing import NamedTuple

import run_browser_test
import run_firefox_test
from browser_harness import HERE, HOST_NAME, REPLY_MS, Failure, main

sys.path.insert(0, os.path.join(HERE, "..", "support"))
import wine_paths  # noqa: E402  (Windows names of the test's files)
import wine_process  # noqa: E402  (a Wine process run again if Wine's loader ended it)

CHROME_ORIGIN = "chrome-extension://ljdhjjgofighkmlgenjgfibidmnpbjio/"  # the test extension's
CHROME_ID = CHROME_ORIGIN.split("/")[2]
ADDON_ID = run_firefox_test.ADDON_ID
# The versions the rows' verdicts were seen with.
RECORDED = {"Chromium": "156", "Firefox": "153"}

WORKS = "works"
NOT_FOUND = "not found"
FORBIDDEN = "forbidden"
# What the extension is told, by either browser and by check.
ANSWERS = {
    "Specified native messaging host not found.": NOT_FOUND,
    "Access to the specified native messaging host is forbidden.": FORBIDDEN,
    f"No such native application {HOST_NAME}": NOT_FOUND,
}

MEMBERS = {"name": b'"com.tarnwick.nmh"', "description": b'"Tarnwick manifest table"',
           "path": b"@PATH@", "type": b'"stdio"'}


def members(allowed=True, **changed):
    """The members of a manifest that works, as JSON text: each as `changed` says (None leaves it
    out), then the browser's allowed list unless `allowed` is false."""
    values = dict(MEMBERS, **changed)
    parts = [b'"%s": %s' % (name.encode(), value) for name, value in values.items() if value is not None]
    if allowed:
        parts.append(b"@ALLOWED@")
    return b", ".join(parts)


def manifest(**changed):
    return b"{" + members(**changed) + b"}"


def nested(depth, opening, closing, inner=b""):
    """A manifest with `depth` containers nested in the member "x"."""
    return b'{"x": ' + opening * depth + inner + closing * depth + b", " + members() + b"}"


class Row(NamedTuple):
    what: str
    # The manifest: @ALLOWED@ is the browser's allowed list, @PATH@ the host's path as a JSON
    # string, @ORIGIN@ and @ADDON@ the test extension's origin and the add-on's ID.
    text: bytes
    chromium: str  # the verdicts seen with the versions of RECORDED
    firefox: str
    origins: bytes = b'["@ORIGIN@"]'  # Chromium's allowed list, allowed_origins
    extensions: bytes = b'["@ADDON@"]'  # Firefox's, allowed_extensions
    encoding: str = ""  # the text is written in this encoding instead of as it stands


W, NF, FB = WORKS, NOT_FOUND, FORBIDDEN
BOM = b"\xef\xbb\xbf"
ROWS = [
    # JSON syntax
    Row("strict JSON, as install writes it", manifest(), W, W),
    Row("a comma after the last member", b"{" + members() + b",}", NF, NF),
    Row("a comma after the last entry of the list", manifest(), NF, NF,
        origins=b'["@ORIGIN@",]', extensions=b'["@ADDON@",]'),
    Row("a line comment", b"// edited by hand\n" + manifest(), W, NF),
    Row("a block comment inside", b"{/* \"quoted\" */ " + members() + b"}", W, NF),
    Row("a comment that does not end", manifest() + b" /* ", NF, NF),
    Row("a raw line break in a string", manifest(description=b'"two\nlines"'), W, NF),
    Row("a raw tab in a string", manifest(description=b'"a\tb"'), NF, NF),
    Row("a raw U+007F in a string", manifest(description=b'"a\x7fb"'), W, W),
    Row("a \\x escape", manifest(description=b'"\\x41"'), W, NF),
    Row("a \\u0000 escape", manifest(description=b'"a\\u0000b"'), W, W),
    Row("escapes in the name", manifest(name=b'"com.tarnwick.\\u006emh"'), W, W),
    Row("a name twice: the last counts", b'{"name": "other", ' + members() + b"}", W, W),
    Row("a name twice, the last another host's", b"{" + members() + b', "name": "other"}', NF, NF),
    Row("text after the object", manifest() + b" x", NF, NF),
    Row("a NUL byte after the object", manifest() + b"\x00", NF, NF),
    Row("blank lines after the object", manifest() + b"\r\n\n \t", W, W),
    Row("a form feed before the object", b"\x0c" + manifest(), NF, NF),
    Row("single quotes", manifest(description=b"'Tarnwick'"), NF, NF),
    Row("an empty file", b"", NF, NF),
    Row("a list around the object", b"[" + manifest() + b"]", NF, NF),
    # Encodings
    Row("a UTF-8 byte-order mark", BOM + manifest(), W, W),
    Row("two UTF-8 byte-order marks", BOM + BOM + manifest(), NF, NF),
    Row("a byte-order mark, then a comment", BOM + b"// edited\n" + manifest(), W, NF),
    Row("UTF-16 LE with its byte-order mark", "\ufeff".encode() + manifest(), NF, NF, encoding="utf-16-le"),
    Row("letters beyond ASCII", manifest(description="\"Grüße ✓ 東京 🦊\"".encode()), W, W),
    Row("a Latin-1 byte, which is not UTF-8", manifest(description=b'"Gr\xfc\xdfe"'), NF, NF),
    Row("a surrogate written in UTF-8", manifest(description=b'"\xed\xa0\x80"'), NF, NF),
    Row("an escaped surrogate pair", manifest(description=b'"\\ud83e\\udd8a"'), W, W),
    Row("a lone high surrogate escape", manifest(description=b'"\\ud800"'), NF, W),
    Row("a lone low surrogate escape", manifest(description=b'"x\\uDC00y"'), NF, W),
    # Nesting and size
    Row("198 nested lists in a member", nested(198, b"[", b"]"), W, NF),
    Row("199 nested lists in a member", nested(199, b"[", b"]"), NF, NF),
    Row("198 nested objects in a member", nested(198, b'{"a": ', b"}", b"1"), W, NF),
    Row("a description of 10 MiB", manifest(description=b'"' + b"x" * (10 << 20) + b'"'), W, W),
    # Members beyond the five
    Row("a \"$schema\" member", b'{"$schema": "https://example.com/manifest.json", ' + members() + b"}", W, NF),
    Row("an unknown member", b"{" + members() + b', "x": 1}', W, NF),
    Row("a \"__proto__\" member", b'{"__proto__": {"x": 1}, ' + members() + b"}", W, W),
    Row("one file with both browsers' lists",
        b'{"allowed_origins": ["@ORIGIN@"], "allowed_extensions": ["@ADDON@"], ' + members(allowed=False) + b"}", W, NF),
    # name
    Row("another host's name", manifest(name=b'"com.tarnwick.other"'), NF, NF),
    Row("the name in capitals", manifest(name=b'"COM.TARNWICK.NMH"'), NF, NF),
    Row("no name", manifest(name=None), NF, NF),
    # description
    Row("an empty description", manifest(description=b'""'), NF, W),
    Row("no description", manifest(description=None), NF, NF),
    # type
    Row("type \"Stdio\"", manifest(type=b'"Stdio"'), NF, NF),
    Row("no type", manifest(type=None), NF, NF),
    # path (always absolute and valid, except in its type)
    Row("an empty path", manifest(path=b'""'), NF, NF),
    Row("no path", manifest(path=None), NF, NF),
    # The allowed lists
    Row("no allowed list", manifest(allowed=False), NF, NF),
    Row("empty allowed lists", manifest(), FB, NF, origins=b"[]", extensions=b"[]"),
    Row("a list naming only another extension", manifest(), FB, NF,
        origins=b'["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"]', extensions=b'["other@tarnwick.example"]'),
    Row("a list naming another extension, then the caller", manifest(), W, W,
        origins=b'["chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "@ORIGIN@"]',
        extensions=b'["other@tarnwick.example", "@ADDON@"]'),
    Row("a list held as a string", manifest(), NF, NF, origins=b'"@ORIGIN@"', extensions=b'"@ADDON@"'),
    Row("an entry that is a number", manifest(), NF, NF, origins=b'[5, "@ORIGIN@"]', extensions=b'[5, "@ADDON@"]'),
    Row("the same entry twice", manifest(), W, W, origins=b'["@ORIGIN@", "@ORIGIN@"]',
        extensions=b'["@ADDON@", "@ADDON@"]'),
    Row("an origin without its trailing slash", manifest(), NF, W,
        origins=b'["chrome-extension://abcdefghijklmnopabcdefghijklmnop", "@ORIGIN@"]'),
    Row("an origin for any extension", manifest(), NF, W, origins=b'["chrome-extension://*/", "@ORIGIN@"]'),
    Row("an origin with a path", manifest(), W, W, origins=b'["chrome-extension://ljdhjjgofighkmlgenjgfibidmnpbjio/*"]'),
    Row("an origin in capitals", manifest(), W, W, origins=b'["chrome-extension://LJDHJJGOFIGHKMLGENJGFIBIDMNPBJIO/"]'),
    Row("<all_urls>", manifest(), NF, W, origins=b'["<all_urls>", "@ORIGIN@"]'),
    Row("an https origin", manifest(), NF, W, origins=b'["https://abcdefghijklmnopabcdefghijklmnop/", "@ORIGIN@"]'),
    Row("an origin with a port", manifest(), NF, W,
        origins=b'["chrome-extension://abcdefghijklmnopabcdefghijklmnop:80/", "@ORIGIN@"]'),
    Row("an origin with any port", manifest(), W, W, origins=b'["chrome-extension://ljdhjjgofighkmlgenjgfibidmnpbjio:*/"]'),
    Row("an origin with a user name", manifest(), NF, W,
        origins=b'["chrome-extension://me@abcdefghijklmnopabcdefghijklmnop/", "@ORIGIN@"]'),
    Row("a space before an origin", manifest(), NF, W, origins=b'[" @ORIGIN@"]'),
    Row("a backslash in an origin", manifest(), NF, W,
        origins=b'["chrome-extension://abcdefghijklmnopabcdefghijklmnop\\\\/", "@ORIGIN@"]'),
    Row("an origin of any scheme beside the extension's", manifest(), W, W,
        origins=b'["*://abcdefghijklmnopabcdefghijklmnop/", "@ORIGIN@"]'),
    Row("only an origin of any scheme", manifest(), FB, W, origins=b'["*://ljdhjjgofighkmlgenjgfibidmnpbjio/"]'),
    Row("an entry that is no add-on ID", manifest(), W, NF, extensions=b'["not an ID", "@ADDON@"]'),
    Row("an empty entry", manifest(), W, NF, extensions=b'["", "@ADDON@"]'),
    Row("an add-on ID longer than 80 characters", manifest(), W, W,
        extensions=b'["a@' + b"b" * 100 + b'", "@ADDON@"]'),
    Row("a GUID with a letter after its brace", manifest(), W, NF,
        extensions=b'["{0c7b5a2e-93f1-4d6a-b8e2-5f41c9d0a7b3}x", "@ADDON@"]'),
]

FAMILIES = {"Chromium": ("allowed_origins", "origins"), "Firefox": ("allowed_extensions", "extensions")}


def row_text(row, browser, host_path):
    """The row's manifest as `browser` reads it, its path naming `host_path`."""
    member, field = FAMILIES[browser]
    allowed = b'"%s": %s' % (member.encode(), getattr(row, field))
    text = row.text.replace(b"@ALLOWED@", allowed).replace(b"@PATH@", json.dumps(host_path).encode())
    text = text.replace(b"@ORIGIN@", CHROME_ORIGIN.encode()).replace(b"@ADDON@", ADDON_ID.encode())
    return text.decode().encode(row.encoding) if row.encoding else text


def host_name(index):
    return f"row-{index + 1:02}"


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def browser_verdict(result, index):
    """A sendNativeMessage's result as a verdict: the host of this row answered, or the text."""
    if "reply" in result:
        host = result["reply"].get("host")
        return WORKS if host == host_name(index) else f"works, but {host} answered (an earlier manifest)"
    if "error" in result:
        return ANSWERS.get(result["error"], result["error"])
    return f"no answer within {REPLY_MS / 1000:.0f} s"


def browser_column(browser, send_once, manifests, hosts):
    """Each row's verdict from a real browser: the row's text where it reads manifests, then one
    message; the host of the row answers with its own name."""
    verdicts = []
    for index, row in enumerate(ROWS):
        write(os.path.join(manifests, f"{HOST_NAME}.json"),
              row_text(row, browser, os.path.join(hosts, host_name(index))))
        verdicts.append(browser_verdict(send_once({"row": index + 1}), index))
    return verdicts


class CheckUnderWine:
    """tarnwick_nmh_ctl check on each row's text, registered as install registers it."""

    def __init__(self, rig):
        self.rig = rig
        self.folder = os.path.join(rig.work, "package")
        os.mkdir(self.folder)
        shutil.copy(rig.ctl_exe, os.path.join(self.folder, "tarnwick_nmh_ctl.exe"))
        # What is judged here is each browser's verdict on the manifest, which asks only that the
        # host's file exists. check also starts the host each way a browser would: a file that
        # Windows cannot start fails those probes at once, where the real host would cost four
        # Wine processes for every row that works.
        write(os.path.join(self.folder, "tarnwick_nmh.exe"), b"MZ")
        prefix = os.environ.get("WINEPREFIX") or os.path.join(rig.build, "wineprefix")
        self.host = wine_paths.windows_path(os.path.join(self.folder, "tarnwick_nmh.exe"), prefix)
        self.manifests = {"Chromium": f"{HOST_NAME}.chromium.json", "Firefox": f"{HOST_NAME}.firefox.json"}
        self.ctl("install", "--chrome", CHROME_ID, "--firefox", ADDON_ID)
        rig.on_stop(lambda: self.ctl("uninstall"))

    def ctl(self, *args, status=(0,)):
        # A pipe name of its own: another test of the run may serve the user's pipe.
        env = dict(os.environ, TARNWICK_IPC_DIR=f"manifest-test-none-{os.getpid()}")
        command = [self.rig.wine_run, os.path.join(self.folder, "tarnwick_nmh_ctl.exe"), *args]
        for attempt in (1, 2):
            # Its standard error goes to a file: Wine's explorer.exe, which comes up for the
            # console of the cmd.exe probe, inherits it and holds a pipe a second longer.
            with tempfile.TemporaryFile() as errors:
                result = subprocess.run(command, cwd=self.folder, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=errors, timeout=120)
                errors.seek(0)
                text = result.stdout.decode(errors="replace") + errors.read().decode(errors="replace")
            fault = wine_process.wine_fault(result.returncode, text)
            if fault is None:
                break
            print(f"tarnwick_nmh_ctl {args[0]}: {fault}; running it once more", flush=True)
        if result.returncode not in status:
            raise Failure(f"tarnwick_nmh_ctl {' '.join(args)} ended with status {result.returncode}: {text}")
        return result.stdout

    def column(self):
        verdicts = {browser: [] for browser in self.manifests}
        for row in ROWS:
            for browser, name in self.manifests.items():
                write(os.path.join(self.folder, name), row_text(row, browser, self.host))
            # Asked about the callers the browsers' verdicts are for, check judges the allowed
            # lists as for them.
            report = json.loads(self.ctl("check", "--json", "--chrome", CHROME_ID, "--firefox", ADDON_ID,
                                         status=(0, 1)))
            results = {result["browser"]: result for result in report["browsers"]}
            for browser in self.manifests:
                verdicts[browser].append(check_verdict(results[browser]))
        return verdicts


def check_verdict(result):
    """check's verdict for one browser, and the step that decides it."""
    failed = [step["found"] for step in result["steps"] if step["verdict"] == "fail"]
    if not result["known"]:
        return "not known", "; ".join(failed)
    if result["works"]:
        return WORKS, ""
    return ANSWERS.get(result["answer"], result["answer"]), "; ".join(failed)


def version(executable):
    result = subprocess.run([executable, "--version"], stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=60)
    return result.stdout.decode(errors="replace").strip() or f"{os.path.basename(executable)}, version unknown"


def in_threads(jobs):
    """Runs each job of {name: function} in a thread of its own; returns {name: result} once all
    have ended, and raises the first failure."""
    results = {}
    errors = []

    def run(name, job):
        try:
            begin = time.monotonic()
            results[name] = job()
            print(f"{name}: its column in {time.monotonic() - begin:.1f} s", flush=True)
        except Exception as error:  # passed to the main thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=item, daemon=True) for item in jobs.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0] if isinstance(errors[0], Failure) else Failure(f"{type(errors[0]).__name__}: {errors[0]}")
    return results


def run(args, rig, checks):
    hosts = os.path.join(rig.work, "hosts")
    os.mkdir(hosts)
    with open(os.path.join(HERE, "manifest_host.py"), encoding="utf-8") as source:
        host_script = f"#!{sys.executable}\n" + source.read().split("\n", 1)[1]
    for index in range(len(ROWS)):
        path = os.path.join(hosts, host_name(index))
        write(path, host_script.encode())
        os.chmod(path, 0o755)

    def chromium():
        extension, manifests = run_browser_test.start(args.browsers["Chromium"], folder("chromium"), rig.on_stop)
        return browser_column("Chromium", extension.send_once, manifests, hosts)

    def firefox():
        steps, manifests = run_firefox_test.start(args.browsers["Firefox"], folder("firefox"), rig.on_stop)
        return browser_column("Firefox", run_firefox_test.FirefoxAddOn(steps, None).send_once, manifests, hosts)

    def folder(name):
        path = os.path.join(rig.work, name)
        os.mkdir(path)
        return path

    begin = time.monotonic()
    versions = {browser: version(executable) for browser, executable in args.browsers.items()}
    jobs = {"check": lambda: CheckUnderWine(rig).column()}
    jobs.update((browser, {"Chromium": chromium, "Firefox": firefox}[browser]) for browser in args.browsers)
    print(f"{len(ROWS)} manifests, judged by {' and '.join(versions.values())} and by check; "
          f"the rows' verdicts recorded with {' and '.join(f'{b} {v}' for b, v in RECORDED.items())}",
          flush=True)
    for browser in FAMILIES:
        if browser not in args.browsers:
            print(f"{browser} is not installed: its column is not judged", flush=True)
    columns = in_threads(jobs)
    print(f"judged in {time.monotonic() - begin:.1f} s", flush=True)

    for index, row in enumerate(ROWS):
        line = []
        for browser in args.browsers:
            seen = columns[browser][index]
            said, why = columns["check"][browser][index]
            recorded = getattr(row, browser.lower())
            line.append(f"{browser}: {seen}")
            where = f"row {index + 1} ({row.what}), {browser}"
            if seen != recorded:
                where += f": {versions[browser]} answers {seen!r} where {browser} {RECORDED[browser]} " \
                         f"answered {recorded!r}"
            checks.expect(seen == said == recorded,
                          f"{where}: the browser: {seen}; check: {said}{f' ({why})' if why else ''}")
        print(f"  {index + 1:2} {row.what:<48} {'   '.join(line)}", flush=True)


if __name__ == "__main__":
    sys.exit(main(__doc__, "manifest",
                  {"Chromium": run_browser_test.find_chromium, "Firefox": run_firefox_test.find_firefox},
                  "neither Chromium nor Firefox is found (install Debian's chromium and firefox-esr)", run,
                  stand_in=False))

#!/usr/bin/env python3
"""Runs tarnwick_nmh_ctl.exe under Wine, as a user would run it from the unpacked package, in a
folder whose name holds every kind of character that broke the old batch files, and reads back
the real registry and files it leaves. Broken registrations are made with Wine's reg and by
editing the files, and each must give its verdict and its fix."""

import argparse
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
import wine_paths  # noqa: E402  (Windows names of the test's files, without a Wine process)
import wine_process  # noqa: E402  (a Wine process run again if Wine's loader ended it)
import wine_registry  # noqa: E402  (the registry through one helper process per snapshot)
from browser_harness import StandIn  # noqa: E402  (the stand-in application under Wine)

NAME = "com.tarnwick.nmh"
CHROME_IDS = ["abcdefghijklmnopabcdefghijklmnop", "ponmlkjihgfedcbaponmlkjihgfedcba"]
FIREFOX_IDS = ["tarnwick@example.com", "{0c7b5a2e-93f1-4d6a-b8e2-5f41c9d0a7b3}"]
# Space, %, !, &, ', ^ and parentheses, letters with accents, ß, Cyrillic and CJK.
FOLDER = "Zoë 100% & Co's ^(x86)! Straße Привет 東京"

# The first key each browser reads: Brave reads Chromium's.
HOST_KEYS = wine_registry.host_keys()
FORMATS = {browser["name"]: browser["format"] for browser in wine_registry.BROWSERS["browsers"]}
ROOTS = wine_registry.ROOT_NAMES

CONFIG = {}


def wine(*args, env=None, cwd=None, input=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    # Every command of these tests can be run again: a registry import, or the program on
    # state that a second run leaves as the first did.
    streams = {"stdin": subprocess.DEVNULL} if input is None else {"input": input}
    result = wine_process.run([CONFIG["wine_run"], *args], cwd=cwd, env=full_env,
                              capture_output=True, timeout=120, **streams)
    result.stdout = result.stdout.decode("utf-8", errors="replace")
    result.stderr = result.stderr.decode("utf-8", errors="replace")
    return result


def windows_path(path):
    return wine_paths.windows_path(path, os.environ["WINEPREFIX"])


def registry():
    return wine_registry.Registry(CONFIG["wine_run"], CONFIG["registry"])


def import_reg(lines):
    """Applies .reg lines in one Wine process: [-KEY] removes a key, @="..." sets a default."""
    text = "Windows Registry Editor Version 5.00\r\n\r\n" + "\r\n".join(lines) + "\r\n"
    with tempfile.NamedTemporaryFile("wb", suffix=".reg", dir=CONFIG["work"], delete=False) as f:
        f.write(b"\xff\xfe" + text.encode("utf-16-le"))
    try:
        # The work folder's Windows name is known: no winepath process per import.
        result = wine("reg", "import", CONFIG["work_windows"] + "\\" + os.path.basename(f.name))
        assert result.returncode == 0, result.stdout + result.stderr
    finally:
        os.remove(f.name)


def reg_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def wow64(key):
    """Where HKLM's 32-bit view keeps Software\\KEY."""
    return "Software\\Wow6432Node\\" + key[len("Software\\"):]


def clean_registry():
    """Removes every vendor key, in both roots and both views of HKLM."""
    registry().remove(wine_registry.vendor_keys())


def registry_state():
    """Every key and value below the vendor keys, in both roots and HKLM's 32-bit view, as the
    lines reg export writes for them."""
    return wine_registry.reg_lines(registry().dump(wine_registry.vendor_keys()))


def default_value(root, key):
    """The default value of a key in the 64-bit view, or None when it is missing."""
    found = registry().dump([wine_registry.key(root, key, depth=0)])
    return wine_registry.default_text(found, root, key)


class Folder:
    """The unpacked package: the host and the program, in a folder of its own."""

    def __init__(self, name):
        # On the prefix's own drive C:, whose root is the test's: install --machine judges every
        # folder above the package, and above the build tree there may be one that others may
        # write (/tmp), which Wine shows as a folder that Everyone may change.
        self.path = os.path.join(CONFIG["packages"], name)
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(self.path)
        above = self.path
        while above != CONFIG["packages"]:
            os.chmod(above, 0o755)
            above = os.path.dirname(above)
        shutil.copy(CONFIG["host"], os.path.join(self.path, "tarnwick_nmh.exe"))
        shutil.copy(CONFIG["ctl"], os.path.join(self.path, "tarnwick_nmh_ctl.exe"))
        self.shipped = sorted(os.listdir(self.path))
        self.windows = windows_path(self.path).rstrip("\\")
        self.host = self.windows + "\\tarnwick_nmh.exe"
        self.manifests = {family: self.windows + f"\\{NAME}.{family}.json"
                          for family in ("chromium", "firefox")}

    def file(self, name):
        return os.path.join(self.path, name)

    def manifest_file(self, family):
        return self.file(f"{NAME}.{family}.json")

    def contents(self):
        out = {}
        for name in sorted(os.listdir(self.path)):
            with open(self.file(name), "rb") as f:
                out[name] = f.read()
        return out

    def reset(self):
        for name in os.listdir(self.path):
            if name not in self.shipped:
                os.remove(self.file(name))

    def ctl(self, *args, env=None):
        # A pipe name of its own: other tests of the run serve the user's pipe at times.
        own = {"TARNWICK_IPC_DIR": f"ctl-test-none-{os.getpid()}"}
        own.update(env or {})
        return wine(self.file("tarnwick_nmh_ctl.exe"), *args, env=own, cwd=self.path)


def id_arguments():
    args = []
    for id in CHROME_IDS:
        args += ["--chrome", id]
    for id in FIREFOX_IDS:
        args += ["--firefox", id]
    return args


def file_version(exe):
    """The FileVersion string of the program's version record (VS_VERSION_INFO)."""
    with open(exe, "rb") as f:
        image = f.read()
    key = "FileVersion\0".encode("utf-16-le")
    at = image.index(key) + len(key)
    at += at % 4  # the value starts on a 32-bit boundary
    end = at
    while image[end:end + 2] != b"\0\0":
        end += 2
    return image[at:end].decode("utf-16-le")


def outcome(browser):
    """As the native tests: ok, none, or the failing steps joined by +."""
    if browser["works"]:
        return "ok"
    if not browser["registered"]:
        return "none"
    return "+".join(s["step"] for s in browser["steps"] if s["verdict"] == "fail")


class CtlTest(unittest.TestCase):
    folder = None

    @classmethod
    def setUpClass(cls):
        cls.folder = Folder(FOLDER)

    def setUp(self):
        # Each test starts from a registry without vendor keys and leaves none.
        clean_registry()
        self.addCleanup(clean_registry)
        self.folder.reset()

    def run_ctl(self, *args, status=0, env=None):
        result = self.folder.ctl(*args, env=env)
        self.assertEqual(result.returncode, status,
                         f"tarnwick_nmh_ctl {' '.join(args)}:\n{result.stdout}{result.stderr}")
        return result

    def check(self, status=None, env=None):
        result = self.folder.ctl("check", "--json", env=env)
        report = json.loads(result.stdout)
        self.assertEqual(report["exit_status"], result.returncode)
        if status is not None:
            self.assertEqual(result.returncode, status, json.dumps(report, indent=1,
                                                                   ensure_ascii=False))
        return {b["browser"]: b for b in report["browsers"]}, report

    def install(self, *extra):
        return self.run_ctl("install", *id_arguments(), *extra)

    def check_manifests(self):
        expected = {
            "chromium": ("allowed_origins", [f"chrome-extension://{id}/" for id in CHROME_IDS]),
            "firefox": ("allowed_extensions", FIREFOX_IDS),
        }
        for family, (member, ids) in expected.items():
            with self.subTest(manifest=family):
                with open(self.folder.manifest_file(family), "rb") as f:
                    raw = f.read()
                # The path byte for byte: JSON doubles each backslash and leaves the letters
                # as UTF-8.
                path_bytes = self.folder.host.replace("\\", "\\\\").encode("utf-8")
                self.assertIn(b'"path": "' + path_bytes + b'"', raw)
                document = json.loads(raw.decode("utf-8"))
                self.assertEqual(document, {"name": NAME, "description": document["description"],
                                            "path": self.folder.host, "type": "stdio",
                                            member: ids})
                self.assertTrue(document["description"])


class Registration(CtlTest):
    def test_install_check_and_uninstall_from_a_folder_with_every_hard_character(self):
        before = registry_state()
        result = self.install()
        self.assertIn(self.folder.manifests["chromium"], result.stdout)
        self.check_manifests()
        for browser, key in HOST_KEYS.items():
            family = FORMATS[browser]
            self.assertEqual(default_value("HKCU", key), self.folder.manifests[family], browser)
            self.assertIsNone(default_value("HKLM", key), browser)

        browsers, report = self.check(status=0)
        for name, browser in browsers.items():
            self.assertEqual(outcome(browser), "ok", name)
        self.assertEqual(browsers["Chrome"]["caller"], f"chrome-extension://{CHROME_IDS[0]}/")
        self.assertEqual(browsers["Firefox"]["caller"], FIREFOX_IDS[0])
        starts = [p for p in report["probes"] if p["step"] == "host start"]
        # Through cmd.exe for every Chromium browser, directly for Edge too, which may choose
        # either way while no policy decides, and Firefox's way.
        self.assertEqual([p["details"]["as"] for p in starts], ["cmd", "direct", "firefox"])
        # The host's standard error is its own, except through cmd.exe, whose own complaints
        # are a warning at most.
        self.assertIn(starts[0]["verdict"], ("ok", "warn"), starts[0])
        # A host that a busy machine slowed past the browser's grace time is a warning, not
        # a fault; anything on a standard error of its own is a fault.
        for start in starts[1:]:
            self.assertIn(start["verdict"], ("ok", "warn"), start)
            self.assertEqual(start["details"]["standard_error"], "", start)
        for start in starts:
            self.assertTrue(start["details"]["answered"], start)
            self.assertTrue(start["details"]["ended"], start)
            self.assertEqual(start["details"]["exit_code"], 0)
            self.assertEqual(start["details"]["host"], self.folder.host)
        self.assertEqual(report["probes"][-1]["details"]["state"], "not_running")

        # One line for each browser and the application, and no problem: what cmd.exe wrote
        # (Wine's "Invalid function.") is no fault of a host that answered and ended with 0.
        text = self.run_ctl("check").stdout
        lines = text.splitlines()
        for name in FORMATS:
            rows = [line for line in lines if re.match(rf"  ok    {name} +HKCU; allows ", line)]
            self.assertEqual(len(rows), 1, f"{name}:\n{text}")
        self.assertIn(f"allows {CHROME_IDS[0]} and 1 more; through cmd.exe, answered in", text)
        self.assertNotIn("warn", text)
        self.assertNotIn("Invalid function", text)
        self.assertLessEqual(len(lines), 25, text)
        verbose = self.run_ctl("check", "--verbose").stdout
        self.assertIn(f'"{self.folder.host}" exists', verbose)

        # A second run changes nothing.
        state = registry_state()
        files = self.folder.contents()
        self.install()
        self.assertEqual(registry_state(), state)
        self.assertEqual(self.folder.contents(), files)

        self.run_ctl("uninstall")
        self.assertEqual(registry_state(), before)
        self.assertEqual(sorted(os.listdir(self.folder.path)), self.folder.shipped)
        self.assertIn("Nothing to remove", self.run_ctl("uninstall").stdout)
        self.check(status=1)

    def test_uninstall_keeps_what_others_put_there(self):
        import_reg([
            r"[HKEY_CURRENT_USER\Software\Mozilla\Firefox]", '"keep"="1"',
            r"[HKEY_CURRENT_USER\Software\Google\Chrome\NativeMessagingHosts\other.host]",
            '@="C:\\\\other\\\\host.json"',
        ])
        before = registry_state()
        self.install()
        import_reg([r"[HKEY_CURRENT_USER\Software\Chromium]", '"later"="1"'])
        self.run_ctl("uninstall", "--chrome")
        self.run_ctl("uninstall", "--firefox")
        after = registry_state()
        self.assertIn('"later"="1"', after)
        self.assertNotIn(r"[HKEY_CURRENT_USER\Software\Chromium\NativeMessagingHosts]", after)
        self.assertEqual([line for line in after if "Chromium" not in line and "later" not in line],
                         before)

    def test_install_and_uninstall_change_only_the_formats_they_are_given(self):
        self.install()
        with open(self.folder.manifest_file("firefox"), "rb") as f:
            firefox = f.read()
        firefox_key = default_value("HKCU", HOST_KEYS["Firefox"])
        result = self.run_ctl("install", "--chrome", CHROME_IDS[1])
        self.assertEqual(default_value("HKCU", HOST_KEYS["Firefox"]), firefox_key)
        with open(self.folder.manifest_file("firefox"), "rb") as f:
            self.assertEqual(f.read(), firefox)
        with open(self.folder.manifest_file("chromium"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["allowed_origins"], [f"chrome-extension://{CHROME_IDS[1]}/"])
        browsers, _ = self.check(status=0)
        self.assertEqual(outcome(browsers["Firefox"]), "ok")
        self.assertEqual(browsers["Chrome"]["caller"], f"chrome-extension://{CHROME_IDS[1]}/")
        self.assertIn(f"Left the registration of Firefox for this user (HKCU) as it is (no "
                      f'--firefox ID given); to remove it: "{self.folder.windows}\\'
                      'tarnwick_nmh_ctl.exe" uninstall --firefox\n', result.stdout)

        self.run_ctl("uninstall", "--firefox")
        self.assertFalse(os.path.exists(self.folder.manifest_file("firefox")))
        browsers, _ = self.check(status=0)
        self.assertEqual(outcome(browsers["Firefox"]), "none")
        self.assertEqual(outcome(browsers["Edge"]), "ok")

    def test_a_printed_command_works_pasted_into_a_command_prompt(self):
        # cmd.exe reads the letters of a pasted line from the console; through a pipe, as here,
        # only in its code page, so this folder's name holds cmd.exe's own characters alone.
        folder = Folder("Tarnwick 50% & Co's ^(x86)! 100%")
        self.addCleanup(shutil.rmtree, folder.path, True)
        self.assertEqual(folder.ctl("install", *id_arguments()).returncode, 0)
        result = folder.ctl("install", "--chrome", CHROME_IDS[0])
        left = [line for line in result.stdout.splitlines() if line.startswith("Left ")]
        self.assertEqual(len(left), 1, result.stdout)
        paste = left[0].split("; to remove it: ", 1)[1]
        self.assertEqual(paste, f'"{folder.windows}\\tarnwick_nmh_ctl.exe" uninstall --firefox')
        # Typed elsewhere: the command names the program by its full path.
        pasted = wine("cmd", cwd=CONFIG["work"], input=(paste + "\r\nexit\r\n").encode(),
                      env={"TARNWICK_IPC_DIR": f"ctl-test-none-{os.getpid()}"})
        self.assertIn(f"Removed HKCU\\SOFTWARE\\Mozilla\\NativeMessagingHosts\\{NAME}",
                      pasted.stdout, pasted.stdout + pasted.stderr)
        self.assertIsNone(default_value("HKCU", HOST_KEYS["Firefox"]))
        self.assertFalse(os.path.exists(folder.manifest_file("firefox")))
        self.assertEqual(default_value("HKCU", HOST_KEYS["Chrome"]), folder.manifests["chromium"])

    def test_both_programs_print_the_version_of_their_version_record(self):
        # The stand-in carries no version record: the host's is the build's.
        version = file_version(CONFIG["host"])
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        for program, exe in [("tarnwick_nmh_ctl", self.folder.file("tarnwick_nmh_ctl.exe")),
                             ("tarnwick_app_stub", CONFIG["stub"])]:
            with self.subTest(program=program):
                result = wine(exe, "--version")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.replace("\r\n", "\n"), f"{program} {version}\n")
        self.assertEqual(file_version(self.folder.file("tarnwick_nmh_ctl.exe")), version)

    def test_bad_arguments_are_refused_before_any_change(self):
        marker = self.folder.file("injected.txt")
        injected = f"> {windows_path(marker)}"
        cases = [
            [],
            ["install"],
            ["install", "--chrome"],
            ["install", "--edge", CHROME_IDS[0]],
            ["install", "--chrome", CHROME_IDS[0][:31] + "P"],
            ["install", "--chrome", f"{CHROME_IDS[0]}&echo x{injected}"],
            ["install", "--chrome", f'{CHROME_IDS[0]}/", "chrome-extension://*'],
            ["install", "--chrome", CHROME_IDS[0], "--firefox", f"a@b.c&echo x{injected}"],
            ["install", "--firefox", "tarnwick@exämple.com"],
            ["uninstall", "--everything"],
            ["check", "--machine"],
        ]
        before = registry_state()
        for args in cases:
            with self.subTest(args=args):
                result = self.run_ctl(*args, status=2)
                self.assertIn("usage: tarnwick_nmh_ctl", result.stderr)
                self.assertEqual(sorted(os.listdir(self.folder.path)), self.folder.shipped)
        self.assertEqual(registry_state(), before)
        self.assertFalse(os.path.exists(marker))

    def test_install_refuses_a_folder_without_the_host(self):
        os.rename(self.folder.file("tarnwick_nmh.exe"), self.folder.file("moved.exe"))
        self.addCleanup(os.rename, self.folder.file("moved.exe"),
                        self.folder.file("tarnwick_nmh.exe"))
        before = registry_state()
        result = self.run_ctl("install", "--chrome", CHROME_IDS[0], status=1)
        self.assertIn("tarnwick_nmh.exe\" not found", result.stderr)
        self.assertEqual(registry_state(), before)

    def test_machine_registration(self):
        # Every Wine process may write HKLM, so only the path with rights can be shown here; the
        # refusal without them is shown natively through the registry seam.
        self.install("--machine")
        for browser, key in HOST_KEYS.items():
            family = FORMATS[browser]
            self.assertEqual(default_value("HKLM", key), self.folder.manifests[family], browser)
            self.assertIsNone(default_value("HKCU", key), browser)
        browsers, _ = self.check(status=0)
        registry = [s for s in browsers["Chrome"]["steps"]
                    if s["step"] == "registry" and s["verdict"] == "ok"][0]
        self.assertEqual((registry["details"]["root"], registry["details"]["view"]),
                         ("HKLM", "64-bit"))
        for name, browser in browsers.items():
            self.assertEqual([s["verdict"] for s in browser["steps"]
                              if s["step"] == "machine files"], ["ok"], name)

        # The same registration once Everyone may change the folder: every browser still starts
        # the host, and each fails for it.
        self.addCleanup(os.chmod, self.folder.path, os.stat(self.folder.path).st_mode)
        os.chmod(self.folder.path, os.stat(self.folder.path).st_mode | stat.S_IWOTH)
        browsers, report = self.check(status=1)
        shown = json.dumps(report, indent=1, ensure_ascii=False)
        for name, browser in browsers.items():
            self.assertTrue(browser["works"], name)
            failed = [s for s in browser["steps"] if s["verdict"] == "fail"]
            self.assertEqual([s["step"] for s in failed], ["machine files"], f"{name}\n{shown}")
            self.assertIn(f'"{self.folder.windows}": Everyone (S-1-1-0) may add files to it',
                          failed[0]["found"])
        os.chmod(self.folder.path, os.stat(self.folder.path).st_mode & ~stat.S_IWOTH)

        self.run_ctl("uninstall", "--machine")
        self.assertEqual(registry_state(), [])

    def test_machine_registration_refuses_what_everyone_may_change(self):
        # Wine describes a file's security from its Unix mode: once others may write it,
        # Everyone may change it.
        nested = Folder(os.path.join("Open above", "inner", "pkg"))
        open_above = os.path.join(CONFIG["packages"], "Open above")
        self.addCleanup(shutil.rmtree, open_above, True)
        # Registered per user first: the refusal leaves those manifests and keys as they are.
        self.install()
        cases = [
            ("the folder itself", self.folder, self.folder.path, self.folder.windows,
             "may add files to it"),
            ("only a folder above it", nested, open_above, windows_path(open_above),
             "may delete or rename"),
            ("a manifest", self.folder, self.folder.manifest_file("chromium"),
             self.folder.manifests["chromium"], "may write to it"),
        ]
        for what, folder, unix, windows, right in cases:
            with self.subTest(what):
                before = registry_state()
                files = folder.contents()
                mode = os.stat(unix).st_mode
                os.chmod(unix, mode | stat.S_IWOTH)
                try:
                    result = folder.ctl("install", "--machine", *id_arguments())
                finally:
                    os.chmod(unix, mode)
                shown = result.stdout + result.stderr
                self.assertEqual(result.returncode, 1, shown)
                self.assertEqual(result.stdout, "")
                self.assertIn(f'"{windows}": Everyone (S-1-1-0) {right}', result.stderr)
                self.assertIn("(nothing was changed)", result.stderr)
                self.assertIn(f'robocopy "{folder.windows}" "%ProgramFiles%\\tarnwick_nmh"',
                              result.stderr)
                self.assertIn("msiexec /i tarnwick_nmh-", result.stderr)
                self.assertEqual(registry_state(), before)
                self.assertEqual(folder.contents(), files)
        # Once only its owner may change it again, the same folder is taken.
        result = nested.ctl("install", "--machine", *id_arguments())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(nested.manifests["chromium"], result.stdout)

    def test_each_browser_is_probed_the_way_its_policy_starts_the_host(self):
        # Chrome starts .exe hosts directly by policy; Edge, without one, chooses either way.
        import_reg([r"[HKEY_LOCAL_MACHINE\Software\Policies\Google\Chrome]",
                    '"NativeHostsExecutablesLaunchDirectly"=dword:00000001'])
        self.install()
        browsers, report = self.check(status=0)
        self.assertEqual([s["as"] for s in browsers["Chrome"]["starts"]], ["direct"])
        self.assertIn("NativeHostsExecutablesLaunchDirectly is on",
                      browsers["Chrome"]["starts"][0]["why"])
        self.assertEqual([s["as"] for s in browsers["Edge"]["starts"]], ["cmd", "direct"])
        self.assertIn("Edge chooses", browsers["Edge"]["starts"][0]["why"])
        starts = {p["details"]["as"]: p for p in report["probes"] if p["step"] == "host start"}
        self.assertEqual(sorted(starts), ["cmd", "direct", "firefox"])
        self.assertEqual([b["browser"] for b in starts["direct"]["details"]["browsers"]],
                         ["Chrome", "Edge"])
        self.assertEqual([b["browser"] for b in starts["cmd"]["details"]["browsers"]],
                         ["Chromium", "Edge", "Brave"])
        for way in ("cmd", "direct"):
            details = starts[way]["details"]
            self.assertTrue(details["answered"] and details["ended"], starts[way])
            self.assertEqual(details["exit_code"], 0, starts[way])
        self.assertIn(starts["direct"]["verdict"], ("ok", "warn"), starts["direct"])
        self.assertEqual(starts["direct"]["details"]["standard_error"], "", starts["direct"])

    def test_a_path_close_to_the_length_limit(self):
        # The host's path just under 260 characters; the manifests' then go past it.
        base = windows_path(CONFIG["packages"]).rstrip("\\")
        room = 250 - len(base) - len("\\tarnwick_nmh.exe") - 1
        folder = Folder("Привет " + "x" * (room - len("Привет ")))
        self.assertLess(len(folder.host), 260)
        self.assertGreaterEqual(len(folder.manifests["chromium"]), 260)
        self.addCleanup(shutil.rmtree, folder.path, True)
        result = folder.ctl("install", "--chrome", CHROME_IDS[0], "--firefox", FIREFOX_IDS[0])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("260 characters or longer", result.stderr)
        with open(folder.manifest_file("chromium"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["path"], folder.host)
        result = folder.ctl("check", "--json")
        report = json.loads(result.stdout)
        self.assertEqual(result.returncode, 0, result.stdout)
        chrome = report["browsers"][0]
        self.assertIn("warn", [s["verdict"] for s in chrome["steps"] if s["step"] == "manifest path"])
        folder.ctl("uninstall")
        self.assertEqual(sorted(os.listdir(folder.path)), folder.shipped)


class BrokenStates(CtlTest):
    """Each state a user may be left with, and what check says about it."""

    def edit_manifest(self, family, change):
        path = self.folder.manifest_file(family)
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        change(document)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(document, f, ensure_ascii=False)

    def prefix_manifest(self, family, prefix):
        path = self.folder.manifest_file(family)
        with open(path, "rb") as f:
            raw = f.read()
        with open(path, "wb") as f:
            f.write(prefix + raw)

    def set_key(self, root, key, value, kind="REG_SZ"):
        data = value if kind == "REG_SZ" else "hex(2):" + ",".join(
            f"{b:02x}" for b in (value + "\0").encode("utf-16-le"))
        import_reg([f"[{ROOTS[root]}\\{key}]",
                    "@=" + (reg_string(data) if kind == "REG_SZ" else data)])

    def test_each_broken_state_gives_its_verdict_and_fix(self):
        f = self.folder
        chrome_key = HOST_KEYS["Chrome"]
        policy = r"Software\Policies\Google\Chrome"
        not_found = "Specified native messaging host not found."
        firefox_not_found = "No such native application com.tarnwick.nmh"
        blocked = "Access to the native messaging host was disabled by the system administrator."
        chromium_keys = [r"[-HKEY_CURRENT_USER\%s]" % HOST_KEYS[b] for b in ("Chrome", "Edge",
                                                                             "Chromium")]
        # Each fix names this copy's program by its full path, quoted for cmd.exe.
        repair = f'"{f.windows}\\tarnwick_nmh_ctl.exe" repair'
        install_chrome = (f'"{f.windows}\\tarnwick_nmh_ctl.exe" install --chrome {CHROME_IDS[0]} '
                          f"--chrome {CHROME_IDS[1]}")
        cases = [
            # what, how to break it, environment, {browser: (outcome, answer, word of the fix)}
            # A format not registered while the other is: no fault, and nothing to fix.
            ("missing key", lambda: import_reg(chromium_keys), None,
             {"Chrome": ("none", not_found, None), "Firefox": ("ok", None, None)}),
            ("relative manifest path",
             lambda: self.set_key("HKCU", chrome_key, f"{NAME}.chromium.json"), None,
             {"Chrome": ("manifest path", not_found, repair), "Edge": ("ok", None, None)}),
            ("REG_EXPAND_SZ with its variable set",
             lambda: self.set_key("HKCU", chrome_key, f"%TARNWICK_TEST_DIR%\\{NAME}.chromium.json",
                                  "REG_EXPAND_SZ"),
             {"TARNWICK_TEST_DIR": f.windows},
             {"Chrome": ("ok", None, None)}),
            ("REG_EXPAND_SZ with its variable unset",
             lambda: self.set_key("HKCU", chrome_key, f"%TARNWICK_TEST_DIR%\\{NAME}.chromium.json",
                                  "REG_EXPAND_SZ"),
             None,
             {"Chrome": ("manifest path", not_found, "set TARNWICK_TEST_DIR, or write the key's "
                                                     "value anew: " + repair)}),
            ("missing manifest", lambda: os.remove(f.manifest_file("chromium")), None,
             {"Chrome": ("manifest file", not_found, repair),
              "Edge": ("manifest file", not_found, repair),
              "Firefox": ("ok", None, None)}),
            ("a comment after a byte-order mark, which only Firefox refuses",
             lambda: (self.prefix_manifest("chromium", b"\xef\xbb\xbf// edited\r\n"),
                      self.prefix_manifest("firefox", b"\xef\xbb\xbf// edited\r\n")), None,
             {"Chrome": ("ok", None, None), "Firefox": ("JSON", firefox_not_found, repair)}),
            ("name mismatch",
             lambda: self.edit_manifest("chromium", lambda d: d.update(name="com.tarnwick.host")),
             None, {"Chrome": ("fields", not_found, install_chrome)}),
            ("origin without the trailing slash",
             lambda: self.edit_manifest("chromium", lambda d: d.update(
                 allowed_origins=[f"chrome-extension://{CHROME_IDS[0]}"])), None,
             {"Chrome": ("fields", not_found, f"install --chrome {CHROME_IDS[0]}")}),
            ("missing host", lambda: os.rename(f.file("tarnwick_nmh.exe"), f.file("moved.exe")),
             None,
             {"Chrome": ("host", not_found, "put tarnwick_nmh.exe from the release package back"),
              "Firefox": ("host", firefox_not_found,
                          "put tarnwick_nmh.exe from the release package back")}),
            ("stale HKCU value shadowing a good HKLM one",
             lambda: (self.run_ctl("uninstall"), self.install("--machine"),
                      self.set_key("HKCU", chrome_key, "C:\\Old\\com.tarnwick.nmh.chromium.json")),
             None,
             {"Chrome": ("manifest file+shadowing", not_found, repair),
              "Edge": ("manifest file+shadowing", not_found, repair),
              "Firefox": ("ok", None, None)}),
            ("a stale value in HKLM's 32-bit view, read before the 64-bit one",
             lambda: (self.run_ctl("uninstall"), self.install("--machine"),
                      self.set_key("HKLM", wow64(chrome_key),
                                   "C:\\Old\\com.tarnwick.nmh.chromium.json")),
             None, {"Chrome": ("manifest file+shadowing", not_found, repair)}),
            ("blocklist *",
             lambda: import_reg([f"[HKEY_LOCAL_MACHINE\\{policy}\\NativeMessagingBlocklist]",
                                 '"1"="*"']), None,
             {"Chrome": ("policy", blocked, "NativeMessagingAllowlist"),
              "Edge": ("ok", None, None)}),
            ("blocklist * with the host in the allowlist",
             lambda: import_reg([f"[HKEY_LOCAL_MACHINE\\{policy}\\NativeMessagingBlocklist]",
                                 '"1"="*"',
                                 f"[HKEY_CURRENT_USER\\{policy}\\NativeMessagingAllowlist]",
                                 f'"1"="{NAME}"']), None,
             {"Chrome": ("ok", None, None)}),
        ]
        for what, breakage, env, expected in cases:
            with self.subTest(what):
                clean_registry()
                if os.path.exists(f.file("moved.exe")):
                    os.rename(f.file("moved.exe"), f.file("tarnwick_nmh.exe"))
                f.reset()
                self.install()
                breakage()
                browsers, report = self.check(env=env)
                shown = json.dumps(report, indent=1, ensure_ascii=False)
                for name, (want, answer, fix) in expected.items():
                    browser = browsers[name]
                    self.assertEqual(outcome(browser), want, f"{name}\n{shown}")
                    self.assertEqual(browser["answer"], answer, name)
                    fixes = " ".join(s["fix"] or "" for s in browser["steps"]
                                     if s["verdict"] in ("fail", "warn"))
                    if fix:
                        self.assertIn(fix, fixes, f"{name}\n{shown}")
                    else:
                        self.assertEqual(fixes, "", f"{name}\n{shown}")
                works = all(b["works"] or not b["registered"] for b in browsers.values())
                self.assertEqual(report["exit_status"], 0 if works else 1, shown)
        if os.path.exists(f.file("moved.exe")):
            os.rename(f.file("moved.exe"), f.file("tarnwick_nmh.exe"))

    def test_text_report_names_the_fault_and_the_browsers_answer(self):
        self.install()
        os.remove(self.folder.manifest_file("firefox"))
        result = self.run_ctl("check", status=1)
        self.assertIn("  FAIL  Firefox     answers \"No such native application com.tarnwick.nmh\" "
                      "(see 1)\n", result.stdout)
        self.assertIn(f'1. FAIL  "{self.folder.manifests["firefox"]}" does not exist\n'
                      "         registry       HKCU\\SOFTWARE\\Mozilla\\NativeMessagingHosts\\"
                      f'com.tarnwick.nmh: "{self.folder.manifests["firefox"]}"\n'
                      f'   fix: "{self.folder.windows}\\tarnwick_nmh_ctl.exe" repair\n',
                      result.stdout)
        self.assertIn("Result: something to fix", result.stdout)
        for internal in ("Custom {", "Os {", "kind:", "[json.exception"):
            self.assertNotIn(internal, result.stdout)

    def test_a_json_fault_is_placed_and_said_in_words(self):
        self.install()
        path = self.folder.manifest_file("chromium")
        with open(path, "rb") as f:
            raw = f.read()
        with open(path, "wb") as f:
            f.write(raw.replace(b'/"\r\n  ]', b'/",\r\n  ]'))
        # Notepad's "Unicode": UTF-16 with a byte-order mark.
        path = self.folder.manifest_file("firefox")
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
        with open(path, "wb") as f:
            f.write(b"\xff\xfe" + text.encode("utf-16-le"))
        out = self.run_ctl("check", status=1).stdout
        self.assertIn(f'"{self.folder.manifests["chromium"]}" is not JSON as Chrome, Chromium, Edge '
                      "and Brave read it: line 8, column 59: a comma before ']'", out)
        self.assertIn(": a comma before ']': JSON allows none there\n", out)
        self.assertIn(f'"{self.folder.manifests["firefox"]}" is not JSON as Firefox reads it: the '
                      'file is saved as UTF-16 (what Notepad calls "Unicode")', out)
        # One cause each, and the one command that mends both.
        self.assertEqual(out.count("   fix: "), 1, out)
        for internal in ("Custom {", "Os {", "kind:", "[json.exception", "NUL byte"):
            self.assertNotIn(internal, out)


def set_user_ipc_dir(test, value):
    """TARNWICK_IPC_DIR in HKCU\\Environment, where a browser started by Explorer finds it."""
    import_reg([r"[HKEY_CURRENT_USER\Environment]", f'"TARNWICK_IPC_DIR"={reg_string(value)}'])
    test.addCleanup(import_reg, [r"[HKEY_CURRENT_USER\Environment]", '"TARNWICK_IPC_DIR"=-'])


class Repair(CtlTest):
    """The stale registrations that users meet most, each mended by repair run from the folder
    where the host is now."""

    def assertRepairedAsInstallWouldRegister(self):
        """What repair made is what a fresh install here makes, and a second repair changes
        nothing and, with --quiet, says nothing."""
        repaired = registry_state()
        files = self.folder.contents()
        again = self.run_ctl("repair", "--quiet")
        self.assertEqual(again.stdout + again.stderr, "")
        self.assertEqual(registry_state(), repaired)
        self.assertEqual(self.folder.contents(), files)
        self.run_ctl("uninstall")
        self.install()
        self.assertEqual(registry_state(), repaired)
        self.assertEqual(self.folder.contents(), files)

    def test_a_moved_folder(self):
        old = Folder("Tarnwick before the move")
        self.addCleanup(shutil.rmtree, old.path, True)
        result = old.ctl("install", *id_arguments())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for family in ("chromium", "firefox"):
            shutil.move(old.manifest_file(family), self.folder.manifest_file(family))
        shutil.rmtree(old.path)
        browsers, _ = self.check(status=1)
        self.assertEqual(outcome(browsers["Chrome"]), "manifest file")

        # A dry run shows each change and makes none.
        state, files = registry_state(), self.folder.contents()
        dry = self.run_ctl("repair", "--dry-run")
        self.assertIn(f'Would write "{self.folder.manifests["chromium"]}" (it named the host '
                      f'"{old.host}"): now for "{self.folder.host}"', dry.stdout)
        self.assertIn(f'Would set HKCU\\SOFTWARE\\Mozilla\\NativeMessagingHosts\\{NAME} to '
                      f'"{self.folder.manifests["firefox"]}" (it named "{old.manifests["firefox"]}")',
                      dry.stdout)
        self.assertTrue(dry.stdout.endswith("Nothing was changed (--dry-run).\n"), dry.stdout)
        self.assertEqual(registry_state(), state)
        self.assertEqual(self.folder.contents(), files)

        result = self.run_ctl("repair")
        self.assertEqual(result.stdout, dry.stdout.replace("Would write", "Wrote")
                         .replace("Would set", "Set").replace("Nothing was changed (--dry-run).\n", ""))
        self.check_manifests()
        browsers, _ = self.check(status=0)
        for name, browser in browsers.items():
            self.assertEqual(outcome(browser), "ok", name)
        self.assertRepairedAsInstallWouldRegister()

    def test_a_deleted_manifest(self):
        self.install()
        installed = self.folder.contents()
        os.remove(self.folder.manifest_file("chromium"))
        self.check(status=1)
        result = self.run_ctl("repair")
        self.assertIn(f'Wrote "{self.folder.manifests["chromium"]}" (it was missing)', result.stdout)
        self.assertEqual(self.folder.contents(), installed)
        self.check(status=0)
        self.assertRepairedAsInstallWouldRegister()

    def test_a_stale_user_key_in_front_of_a_good_registration_for_every_user(self):
        self.install("--machine")
        machine = [line for line in registry_state() if "HKEY_LOCAL_MACHINE" in line]
        stale = f"C:\\Old\\{NAME}.chromium.json"
        import_reg([f"[HKEY_CURRENT_USER\\{HOST_KEYS['Chrome']}]", "@=" + reg_string(stale)])
        browsers, _ = self.check(status=1)
        self.assertEqual(outcome(browsers["Chrome"]), "manifest file+shadowing")
        result = self.run_ctl("repair")
        self.assertIn(f"removed hkcu\\{HOST_KEYS['Chrome']}".lower(), result.stdout.lower())
        self.assertIn(f'which named "{stale}": the registration for every user (HKLM) serves this '
                      "copy", result.stdout)
        self.assertIsNone(default_value("HKCU", HOST_KEYS["Chrome"]))
        self.assertEqual([line for line in registry_state() if "HKEY_LOCAL_MACHINE" in line], machine)
        browsers, _ = self.check(status=0)
        self.assertEqual(outcome(browsers["Chrome"]), "ok")
        again = self.run_ctl("repair", "--quiet")
        self.assertEqual(again.stdout + again.stderr, "")


class ApplicationProbe(CtlTest):
    def test_a_running_application_of_this_user_is_checked_without_a_greeting(self):
        self.install()
        env = {"TARNWICK_IPC_DIR": f"ctl-test-{os.getpid()}"}
        # The browser's environment has it too.
        set_user_ipc_dir(self, env["TARNWICK_IPC_DIR"])
        # Returns once the stand-in serves its pipe.
        stand_in = StandIn(CONFIG["wine_run"], CONFIG["stub"], dict(os.environ, **env))
        try:
            _, report = self.check(status=0, env=env)
            app = report["probes"][-1]
            self.assertEqual(app["details"]["state"], "same_user", app)
            self.assertEqual(app["details"]["pipe"], "\\\\.\\pipe\\tarnwick-nmh-" + env["TARNWICK_IPC_DIR"].replace("-", "_"))
        finally:
            stand_in.stop()
        serving = [i for i, line in enumerate(stand_in.lines)
                   if line.startswith("tarnwick_app_stub: serving ")][0]
        rest = "\n".join(stand_in.lines[serving + 1:])
        # The probe opened and closed the pipe: the application saw no caller, no request.
        self.assertNotRegex(rest, re.compile(r"caller|request \d+", re.I))

    def test_an_application_on_another_ipc_dir_than_the_browsers_is_named(self):
        # The stand-in started from a console where TARNWICK_IPC_DIR is set, and the check run
        # from that console; a browser started from the Start menu has none. Wine cannot list
        # the served pipes, so only a name the environments here give can be found.
        self.install()
        env = {"TARNWICK_IPC_DIR": f"C:\\ipc\\a{os.getpid()}"}
        served = "\\\\.\\pipe\\tarnwick-nmh-C__ipc_a" + str(os.getpid())
        stand_in = StandIn(CONFIG["wine_run"], CONFIG["stub"], dict(os.environ, **env))
        try:
            _, report = self.check(status=1, env=env)
            text = self.run_ctl("check", status=1, env=env).stdout
        finally:
            stand_in.stop()
        app = report["probes"][-1]
        self.assertEqual(app["details"]["state"], "other_name", app)
        self.assertEqual(app["details"]["ours"], [served])
        self.assertEqual(app["details"]["ipc_dir"]["browser"], None)
        self.assertEqual(app["command"], f"setx TARNWICK_IPC_DIR {env['TARNWICK_IPC_DIR']}")
        self.assertIn(f"the application serves {served}, but the host a browser starts opens "
                      "\\\\.\\pipe\\tarnwick-nmh-", text)
        self.assertIn("the application and the browser see different values of TARNWICK_IPC_DIR: "
                      "a browser started from the Start menu has none (neither "
                      "HKCU\\Environment nor the system's environment sets it), so the user "
                      f'name decides; in this console it is "{env["TARNWICK_IPC_DIR"]}"', text)
        self.assertIn(f"        setx TARNWICK_IPC_DIR {env['TARNWICK_IPC_DIR']}\n", text)

        # The same value in the user's environment, as setx writes it (Wine's setx writes
        # nothing): the host a browser starts opens the application's pipe.
        set_user_ipc_dir(self, env["TARNWICK_IPC_DIR"])
        stand_in = StandIn(CONFIG["wine_run"], CONFIG["stub"], dict(os.environ, **env))
        try:
            _, report = self.check(status=0, env=env)
        finally:
            stand_in.stop()
        self.assertEqual(report["probes"][-1]["details"]["state"], "same_user")
        self.assertEqual(report["probes"][-1]["details"]["ipc_dir"]["from"], "HKCU\\Environment")


class StartPolicy(CtlTest):
    """What Windows decides about a start, read from the real registry, and the probe through the
    real cmd.exe."""

    MISSING = "C:\\nowhere\\cmd.exe"

    @classmethod
    def setUpClass(cls):
        # A plain name: one test runs the program from a command line of cmd.exe.
        cls.folder = Folder("StartPolicy")

    def set_user_comspec(self, value):
        import_reg([r"[HKEY_CURRENT_USER\Environment]", '"ComSpec"=' + reg_string(value)])
        self.addCleanup(import_reg, [r"[HKEY_CURRENT_USER\Environment]", '"ComSpec"=-'])

    def starts(self, report):
        return {p["details"]["as"]: p for p in report["probes"] if p["step"] == "host start"}

    def test_a_comspec_naming_a_missing_program_fails_only_the_start_through_cmd(self):
        self.install()
        # The user's environment, which the browsers get, and which wins over the system's.
        self.set_user_comspec(self.MISSING)
        browsers, report = self.check(status=1)
        shown = json.dumps(report, indent=1, ensure_ascii=False)
        for name in ("Chrome", "Chromium", "Edge", "Brave"):
            self.assertEqual(outcome(browsers[name]), "start", f"{name}\n{shown}")
            self.assertEqual(browsers[name]["answer"], "Failed to start native messaging host.")
            failed = [s for s in browsers[name]["steps"] if s["verdict"] == "fail"][0]
            self.assertIn(f'COMSPEC is "{self.MISSING}" (from HKCU\\Environment), which does not '
                          "exist", failed["found"])
            self.assertIn('reg add "HKCU\\Environment" /v ComSpec', failed["fix"])
        self.assertEqual(outcome(browsers["Firefox"]), "ok", shown)
        starts = self.starts(report)
        self.assertEqual(sorted(starts), ["cmd", "direct", "firefox"])
        self.assertEqual(starts["cmd"]["verdict"], "fail", shown)
        self.assertIn(f'COMSPEC names "{self.MISSING}", which does not exist',
                      starts["cmd"]["found"])
        # Edge's direct start and Firefox's need no cmd.exe.
        for way in ("direct", "firefox"):
            self.assertIn(starts[way]["verdict"], ("ok", "warn"), starts[way])
            self.assertTrue(starts[way]["details"]["answered"], starts[way])

    def test_the_cmd_probe_runs_the_browsers_comspec_not_this_prompts(self):
        self.install()
        # This prompt's COMSPEC names nothing; the browsers' is Windows' own.
        program = self.folder.windows + "\\tarnwick_nmh_ctl.exe"
        result = wine("cmd", "/c", "set", f"ComSpec={self.MISSING}&&", program, "check", "--json",
                      env={"TARNWICK_IPC_DIR": f"ctl-test-none-{os.getpid()}"},
                      cwd=self.folder.path)
        report = json.loads(result.stdout)
        shown = json.dumps(report, indent=1, ensure_ascii=False)
        self.assertEqual(result.returncode, 0, shown)
        chrome = {b["browser"]: b for b in report["browsers"]}["Chrome"]
        comspec = [s for s in chrome["steps"] if s["step"] == "start"][0]
        self.assertEqual(comspec["verdict"], "ok", comspec)
        self.assertIn(f'in this prompt COMSPEC is "{self.MISSING}"', comspec["found"])
        self.assertEqual(comspec["details"]["prompt"], self.MISSING)
        cmd = self.starts(report)["cmd"]
        self.assertIn(cmd["verdict"], ("ok", "warn"), cmd)
        self.assertTrue(cmd["details"]["answered"], cmd)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--host", required=True, help="the built tarnwick_nmh.exe")
    parser.add_argument("--ctl", required=True, help="the built tarnwick_nmh_ctl.exe")
    parser.add_argument("--stub", required=True, help="the built tarnwick_app_stub.exe")
    parser.add_argument("--registry", required=True, help="the built tarnwick_test_registry.exe")
    parser.add_argument("--work", required=True, help="a folder of the build tree for the test")
    args, rest = parser.parse_known_args()
    os.makedirs(args.work, exist_ok=True)
    CONFIG.update({name: os.path.abspath(value) for name, value in
                   dict(wine_run=args.wine_run, host=args.host, ctl=args.ctl, stub=args.stub,
                        registry=args.registry, work=args.work).items()})
    CONFIG["work_windows"] = windows_path(CONFIG["work"]).rstrip("\\")
    CONFIG["packages"] = os.path.join(os.environ["WINEPREFIX"], "drive_c")
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

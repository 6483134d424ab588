#!/usr/bin/env python3
"""Installs, upgrades and removes the release's MSI packages with Wine's msiexec, in a Wine prefix
of the test's own, and checks what they leave: the registry values the browsers read, the
manifests, a host that relays a frame when started from the path its manifest names, and after
removal the registry and the files exactly as before."""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser"))
from browser_harness import StandIn  # noqa: E402  (the stand-in application under Wine)

NAME = "com.tarnwick.nmh"
CHROMIUM_KEYS = [
    r"Software\Google\Chrome\NativeMessagingHosts\com.tarnwick.nmh",
    r"Software\Microsoft\Edge\NativeMessagingHosts\com.tarnwick.nmh",
    r"Software\Chromium\NativeMessagingHosts\com.tarnwick.nmh",
]
FIREFOX_KEY = r"Software\Mozilla\NativeMessagingHosts\com.tarnwick.nmh"
# Windows Installer's own records: it may leave these keys behind, but only empty.
INSTALLER_KEYS = [
    r"HKEY_CURRENT_USER\Software\Microsoft\Installer",
    r"HKEY_LOCAL_MACHINE\Software\Classes\Installer",
    r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Installer",
]
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"

CONFIG = {}


def run(*args, cwd=None, timeout=120):
    env = dict(os.environ, WINEPREFIX=CONFIG["prefix"])
    return subprocess.run(list(args), cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, errors="replace", timeout=timeout)


def wine(*args, cwd=None):
    return run(CONFIG["wine_run"], *args, cwd=cwd)


def windows_path(path):
    result = wine("winepath", "-w", path)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def unix_path(path):
    result = wine("winepath", "-u", path)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def environment_variable(name):
    result = wine("cmd", "/c", f"echo %{name}%")
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def default_value(key):
    """The default value of a key in the 64-bit view, or None when the key is missing."""
    result = wine("reg", "query", key, "/ve", "/reg:64")
    if result.returncode != 0:
        return None
    for line in result.stdout.splitlines():
        parts = line.strip().split("    ")
        if len(parts) == 3 and parts[1] == "REG_SZ":
            return parts[2]
    return ""


def registry():
    """HKCU\\Software and HKLM\\Software as {key: [value lines]}, from reg export."""
    keys = {}
    for root in [r"HKCU\Software", r"HKLM\Software"]:
        out = os.path.join(CONFIG["work"], "export.reg")
        result = wine("reg", "export", root, windows_path(out), "/y")
        assert result.returncode == 0, result.stderr
        with open(out, encoding="utf-16") as exported:
            key = None
            for line in exported.read().splitlines():
                if line.startswith("[") and line.endswith("]"):
                    key = line[1:-1]
                    keys[key] = []
                elif line and key is not None:
                    keys[key].append(line)
        os.remove(out)
    return keys


def files():
    """Every file and folder of drive C, with each file's size, except Wine's temporary files."""
    root = os.path.join(CONFIG["prefix"], "drive_c")
    found = {}
    for folder, subfolders, names in os.walk(root):
        relative = os.path.relpath(folder, root)
        parts = relative.lower().split(os.sep)
        if parts == ["windows", "temp"] or (len(parts) == 3 and parts[0] == "users" and parts[2] == "temp"):
            subfolders[:] = []
            continue
        found[relative + "/"] = None
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.join(relative, name)] = os.lstat(path).st_size
    return found


def snapshot():
    return registry(), files()


def read_frame(stream):
    header = stream.read(4)
    if len(header) < 4:
        return None
    (length,) = struct.unpack("<I", header)
    return stream.read(length)


class Package:
    def __init__(self, scope, msi):
        self.scope = scope
        self.msi = msi
        self.root = "HKCU" if scope == "user" else "HKLM"
        base = environment_variable("LOCALAPPDATA") + r"\Programs" if scope == "user" \
            else environment_variable("ProgramFiles")
        self.folder = base + r"\Tarnwick\NativeMessagingHost"

    def product_code(self):
        result = run(CONFIG["msiinfo"], "export", self.msi, "Property")
        assert result.returncode == 0, result.stderr
        for line in result.stdout.splitlines():
            if line.startswith("ProductCode\t"):
                return line.split("\t")[1]
        raise AssertionError(f"no ProductCode in {self.msi}")


def msiexec(action, msi):
    return wine("msiexec", action, windows_path(msi), "/qn")


def registered(product_code):
    """Whether Windows Installer lists the product as installed (for a user, Wine keeps the
    entry under HKLM; Windows under HKCU: either counts)."""
    return any(wine("reg", "query", rf"{root}\{UNINSTALL_KEY}\{product_code}").returncode == 0
               for root in ["HKCU", "HKLM"])


class MsiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(CONFIG["prefix"], ignore_errors=True)
        os.makedirs(CONFIG["prefix"])
        env = dict(os.environ, WINEPREFIX=CONFIG["prefix"])
        subprocess.run([CONFIG["wine_server"], "start"], env=env, check=True, timeout=180,
                       stdin=subprocess.DEVNULL)
        cls.packages = {scope: Package(scope, os.path.join(CONFIG["release"], f"{CONFIG['name']}-{scope}.msi"))
                        for scope in ["user", "machine"]}

    @classmethod
    def tearDownClass(cls):
        env = dict(os.environ, WINEPREFIX=CONFIG["prefix"])
        subprocess.run([CONFIG["wine_server"], "stop"], env=env, timeout=60, stdin=subprocess.DEVNULL)

    def assertSameState(self, before, after):
        """Registry and files as before, but for Windows Installer's own empty record keys and its
        cache folder, which every Windows has."""
        registry_before, files_before = before
        registry_after, files_after = after
        changed = []
        for key in sorted(set(registry_before) | set(registry_after)):
            old, new = registry_before.get(key), registry_after.get(key)
            if old == new:
                continue
            if old is None and new == [] and any(key.startswith(k) for k in INSTALLER_KEYS):
                continue
            changed.append(f"{key}: {old} -> {new}")
        self.assertEqual(changed, [], "registry differs from before the install")
        added = {path: size for path, size in files_after.items() if path not in files_before}
        added.pop(os.path.join("windows", "Installer") + "/", None)
        removed = [path for path in files_before if path not in files_after]
        self.assertEqual(added, {}, "files or folders left behind")
        self.assertEqual(removed, [], "files or folders removed that were there before")

    def check_installed(self, package):
        chromium = package.folder + "\\" + NAME + ".chromium.json"
        firefox = package.folder + "\\" + NAME + ".firefox.json"
        for key in CHROMIUM_KEYS:
            self.assertEqual(default_value(f"{package.root}\\{key}"), chromium, key)
        self.assertEqual(default_value(f"{package.root}\\{FIREFOX_KEY}"), firefox)

        folder = unix_path(package.folder)
        expected = sorted(os.listdir(CONFIG["payload"]))
        self.assertEqual(sorted(os.listdir(folder)), expected)
        for name in expected:
            with open(os.path.join(folder, name), "rb") as got, \
                    open(os.path.join(CONFIG["payload"], name), "rb") as want:
                self.assertTrue(got.read() == want.read(), f"{name} differs from the release's")

        manifests = {}
        for family, allowed_key, allowed in [
                ("chromium", "allowed_origins", [f"chrome-extension://{i}/" for i in CONFIG["chrome_ids"]]),
                ("firefox", "allowed_extensions", CONFIG["firefox_ids"])]:
            with open(os.path.join(folder, f"{NAME}.{family}.json"), encoding="utf-8") as text:
                document = json.load(text)
            self.assertEqual(document, {
                "name": NAME, "description": "Tarnwick browser native-messaging host",
                "path": "tarnwick_nmh.exe", "type": "stdio", allowed_key: allowed}, family)
            manifests[family] = document
        return manifests

    def check_host_relays(self, package, manifests):
        """Starts the host as each browser family would: from the manifest's folder joined with its
        relative path, with that family's arguments."""
        ipc_dir = f"msi-test-{os.getpid()}-{package.scope}"
        stand_in = StandIn(CONFIG["wine_run"], CONFIG["stub"],
                           dict(os.environ, WINEPREFIX=CONFIG["prefix"], TARNWICK_IPC_DIR=ipc_dir))
        try:
            manifest_folder = unix_path(package.folder)
            for family, arguments, caller in [
                    ("chromium", [f"chrome-extension://{CONFIG['chrome_ids'][0]}/", "--parent-window=0"],
                     f"chrome-extension://{CONFIG['chrome_ids'][0]}/"),
                    ("firefox", [package.folder + "\\" + NAME + ".firefox.json", CONFIG["firefox_ids"][0]],
                     CONFIG["firefox_ids"][0])]:
                with self.subTest(family=family):
                    host = os.path.join(manifest_folder, manifests[family]["path"])
                    request = json.dumps({"t": "ping", "via": family}).encode()
                    env = dict(os.environ, WINEPREFIX=CONFIG["prefix"], TARNWICK_IPC_DIR=ipc_dir)
                    result = subprocess.run([CONFIG["wine_run"], host, *arguments], cwd=manifest_folder,
                                            input=struct.pack("<I", len(request)) + request,
                                            capture_output=True, env=env, timeout=60)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    reply = result.stdout
                    self.assertEqual(reply, struct.pack("<I", len(request)) + request,
                                     f"the host's reply: {reply[:200]!r}")
                    stand_in.wait_for_line(
                        lambda line: line.startswith("connection ") and f'caller "{caller}"' in line,
                        f"the caller {caller}", 60)
        finally:
            stand_in.stop()

    def test_install_registers_for_every_browser_and_uninstall_restores_everything(self):
        for scope, package in self.packages.items():
            with self.subTest(scope=scope):
                before = snapshot()
                result = msiexec("/i", package.msi)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                manifests = self.check_installed(package)
                self.check_host_relays(package, manifests)
                result = msiexec("/x", package.msi)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertFalse(registered(package.product_code()))
                self.assertSameState(before, snapshot())

    def test_a_higher_version_replaces_a_lower_one_and_a_lower_one_is_refused(self):
        for scope, package in self.packages.items():
            with self.subTest(scope=scope):
                lower = os.path.join(CONFIG["work"], f"lower-{scope}.msi")
                lower_code = "{" + str(uuid.uuid5(uuid.NAMESPACE_URL, f"tarnwick-test-{scope}")).upper() + "}"
                with_ctl = "yes" if os.path.exists(os.path.join(CONFIG["payload"], "tarnwick_nmh_ctl.exe")) else "no"
                result = run(CONFIG["wixl"], "-a", "x64", "-D", f"Scope={scope}", "-D", "Version=1.2.1",
                             "-D", f"ProductCode={lower_code}", "-D", "Payload=.", "-D", f"WithCtl={with_ctl}",
                             "-o", lower, CONFIG["wxs"], cwd=CONFIG["payload"])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotEqual(lower_code, package.product_code())

                before = snapshot()
                result = msiexec("/i", lower)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertTrue(registered(lower_code))
                result = msiexec("/i", package.msi)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertFalse(registered(lower_code), "the lower version is still installed")
                self.assertTrue(registered(package.product_code()))
                self.check_installed(package)

                installed = snapshot()
                result = msiexec("/i", lower)
                self.assertNotEqual(result.returncode, 0, "a lower version installed over a higher one")
                self.assertFalse(registered(lower_code))
                self.assertSameState(installed, snapshot())

                result = msiexec("/x", package.msi)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertSameState(before, snapshot())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--wine-server", required=True)
    parser.add_argument("--release", required=True, help="the release folder")
    parser.add_argument("--name", required=True, help="the packages' name without -SCOPE.msi")
    parser.add_argument("--payload", required=True, help="the files that the packages carry")
    parser.add_argument("--wxs", required=True)
    parser.add_argument("--wixl", required=True)
    parser.add_argument("--stub", required=True)
    parser.add_argument("--chrome-ids", required=True, help="comma-separated")
    parser.add_argument("--firefox-ids", required=True, help="comma-separated")
    parser.add_argument("--msiinfo", required=True)
    parser.add_argument("--work", required=True)
    args, rest = parser.parse_known_args()
    os.makedirs(args.work, exist_ok=True)
    CONFIG.update(wine_run=args.wine_run, wine_server=args.wine_server, release=args.release,
                  name=args.name, payload=args.payload, wxs=args.wxs, wixl=args.wixl, stub=args.stub,
                  chrome_ids=args.chrome_ids.split(","), firefox_ids=args.firefox_ids.split(","), msiinfo=args.msiinfo,
                  work=os.path.abspath(args.work), prefix=os.path.join(os.path.abspath(args.work), "prefix"))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

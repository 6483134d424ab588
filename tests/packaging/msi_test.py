#!/usr/bin/env python3
"""Installs, upgrades and removes the release's MSI packages with Wine's msiexec, in a Wine prefix
of the test's own, and checks what they leave: the registry values the browsers read, the
manifests, a host that relays a frame when started from the path its manifest names, and after
removal exactly the state of before in every key and folder a package may write. Wine's own
services write elsewhere in the registry meanwhile, which is not compared."""

import argparse
import contextlib
import functools
import json
import os
import struct
import subprocess
import sys
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from browser_harness import StandIn  # noqa: E402  (the stand-in application under Wine)
import wine_paths  # noqa: E402  (Windows and Unix names of a file, without a Wine process)
import wine_process  # noqa: E402  (a Wine process run again if Wine's loader ended it)
import wine_registry  # noqa: E402  (the registry through one helper process per snapshot)


NAME = "com.tarnwick.nmh"
# The keys the packages write, as install writes them (held against the browser table).
MANIFEST_FORMATS = ("chromium", "firefox")
# The value that records the extension IDs in each host key, for tarnwick_nmh_ctl repair.
IDS_RECORD = "TarnwickExtensionIds"
# Windows Installer's own records: it may leave these keys behind, but only empty.
INSTALLER_KEYS = [
    ("HKCU", r"Software\Microsoft\Installer"),
    ("HKLM", r"Software\Classes\Installer"),
    ("HKLM", r"Software\Microsoft\Windows\CurrentVersion\Installer"),
]
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"
# Every key a package may write: the browsers' keys, Windows Installer's records and the list of
# installed programs, in both roots and both views of HKLM; and the names below Software, which
# show a key of any other vendor that appears.
WATCHED_KEYS = wine_registry.vendor_keys() + [
    wine_registry.key(root, path, view) for root, path in INSTALLER_KEYS + [("HKCU", UNINSTALL_KEY),
                                                             ("HKLM", UNINSTALL_KEY)]
    for view in wine_registry.views(root)] + [
    wine_registry.key(root, "Software", view, depth=0) for root in ("HKCU", "HKLM")
    for view in wine_registry.views(root)]

CONFIG = {}


def run(*args, cwd=None, timeout=300):
    return subprocess.run(list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, errors="replace", timeout=timeout)


def wine(*args, cwd=None):
    """A Windows program: msiexec, cmd or the host, each of which can be run again."""
    return wine_process.run([CONFIG["wine_run"], *args], cwd=cwd, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, errors="replace", timeout=300)


def windows_path(path):
    return wine_paths.windows_path(path, CONFIG["prefix"])


def unix_path(path):
    return wine_paths.unix_path(path, CONFIG["prefix"])


@functools.cache
def environment_variable(name):
    result = wine("cmd", "/c", f"echo %{name}%")
    assert result.returncode == 0, f"cmd /c echo %{name}%: status {result.returncode}: {result.stderr}"
    return result.stdout.strip()


def registry_tool():
    return wine_registry.Registry(CONFIG["wine_run"], CONFIG["registry"])


def default_values(keys):
    """The REG_SZ default value of each (root, key) of the 64-bit view, None where missing; in
    one Wine process."""
    found = registry_tool().dump([wine_registry.key(root, path, depth=0) for root, path in keys])
    return [wine_registry.default_text(found, root, path) for root, path in keys]


def registry():
    """Every watched key as {name as reg export writes it: [value lines and subkey names]}."""
    keys = {}
    for found in registry_tool().dump(WATCHED_KEYS):
        lines = wine_registry.reg_lines([found])[1:]
        if found.get("key") == "Software":
            lines += [f"subkey {name}" for name in found["subkeys"]]
        keys[wine_registry.reg_name(found)] = lines
    return keys


def files():
    """Every file and folder under the folders a package may write, with each file's size."""
    found = {}
    for root in CONFIG["watched_folders"]:
        for folder, _, names in os.walk(root):
            found[folder + "/"] = None
            for name in names:
                path = os.path.join(folder, name)
                found[path] = os.lstat(path).st_size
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
    """msiexec with a log of its own; a failed run carries the log's end in its stderr, since
    msiexec /qn prints nothing of why it failed."""
    log = os.path.join(CONFIG["work"], "msiexec.log")
    if os.path.exists(log):
        os.remove(log)
    result = wine("msiexec", action, windows_path(msi), "/qn", "/l*v", windows_path(log))
    if result.returncode != 0 and os.path.exists(log):
        with open(log, "rb") as f:
            raw = f.read()
        text = raw.decode("utf-8", errors="replace").replace("\0", "")
        result.stderr += f"\nthe end of msiexec's log:\n{text[-3000:]}"
    elif result.returncode != 0:
        result.stderr += "\nmsiexec wrote no log"
    return result


def registered(product_code):
    """Whether Windows Installer lists the product as installed (for a user, Wine keeps the
    entry under HKLM; Windows under HKCU: either counts)."""
    return bool(registry_tool().dump([wine_registry.key(root, rf"{UNINSTALL_KEY}\{product_code}", depth=0)
                                      for root in ["HKCU", "HKLM"]]))


class MsiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.packages = {scope: Package(scope, os.path.join(CONFIG["release"], f"{CONFIG['name']}-{scope}.msi"))
                        for scope in ["user", "machine"]}
        CONFIG["watched_folders"] = [
            unix_path(environment_variable(name)).rstrip("/")
            for name in ["ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"]]
        CONFIG["watched_folders"][2] += "/Programs"
        CONFIG["watched_folders"].append(unix_path(r"C:\windows\Installer").rstrip("/"))

    @contextlib.contextmanager
    def removed_on_failure(self, *msis):
        """Removes the packages when the test fails on the way, so that the next one starts
        from a prefix without them and fails only for its own reason."""
        try:
            yield
        except BaseException:
            for msi in msis:
                with contextlib.suppress(Exception):
                    msiexec("/x", msi)
            raise

    def assertSameState(self, before, after):
        """Every watched key and folder as before, but for Windows Installer's own empty record
        keys and its cache folder, which every Windows has."""
        registry_before, files_before = before
        registry_after, files_after = after
        installer_keys = [f"{wine_registry.ROOT_NAMES[root]}\\{path}" for root, path in INSTALLER_KEYS]
        changed = []
        for name in sorted(set(registry_before) | set(registry_after)):
            old, new = registry_before.get(name), registry_after.get(name)
            if old == new:
                continue
            if old is None and new == [] and any(name.startswith(k) for k in installer_keys):
                continue
            changed.append(f"{name}: {old} -> {new}")
        self.assertEqual(changed, [], "registry differs from before the install")
        added = {path: size for path, size in files_after.items() if path not in files_before}
        added.pop(CONFIG["watched_folders"][-1] + "/", None)
        removed = [path for path in files_before if path not in files_after]
        self.assertEqual(added, {}, "files or folders left behind")
        self.assertEqual(removed, [], "files or folders removed that were there before")

    def registrations(self, package):
        """The default value of each key the browsers read, as the package must write it."""
        return {path: package.folder + "\\" + NAME + f".{manifest_format}.json"
                for manifest_format in MANIFEST_FORMATS
                for path in wine_registry.installed_keys(manifest_format)}

    def assertOnlyTheRegistrations(self, before, installed, package):
        """Where the browsers look, the install added the package's registrations and the keys
        above them that were missing, and nothing else."""
        root = wine_registry.ROOT_NAMES[package.root]
        # Each key: the manifest's path, and the record of the package's IDs, for repair.
        ids = {manifest_format: " ".join(CONFIG[f"{name}_ids"])
               for manifest_format, name in [("chromium", "chrome"), ("firefox", "firefox")]}
        expected = {f"{root}\\{path}": sorted([
            f"@={wine_registry.reg_string(value)}",
            f'"{IDS_RECORD}"={wine_registry.reg_string(ids[value.rsplit(".", 2)[-2]])}'])
            for path, value in self.registrations(package).items()}
        parents = {"\\".join(name.split("\\")[:n]) for name in expected
                   for n in range(3, len(name.split("\\")))}
        vendors = {"subkey " + path.split("\\")[1] for path in self.registrations(package)}
        watched = [wine_registry.reg_name(k).lower() for k in wine_registry.vendor_keys()]
        unexpected = []
        for name in sorted(set(before[0]) | set(installed[0])):
            old, new = before[0].get(name), installed[0].get(name)
            if old == new:
                continue
            if name == f"{root}\\Software":
                if set(old or []) <= set(new or []) and set(new) - set(old or []) <= vendors:
                    continue
            elif not any(name.lower() == w or name.lower().startswith(w + "\\") for w in watched):
                continue  # Windows Installer's records, which change with every install
            elif expected.get(name) == sorted(new or []) or (
                    name in parents and old is None and new == []):
                continue
            unexpected.append(f"{name}: {old} -> {new}")
        self.assertEqual(unexpected, [], "the install wrote more than its registrations where the "
                                         "browsers look")

    def check_installed(self, package):
        wanted = self.registrations(package)
        found = default_values([(package.root, path) for path in wanted])
        self.assertEqual(dict(zip(wanted, found)), wanted)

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
                    result = wine_process.run([CONFIG["wine_run"], host, *arguments],
                                              cwd=manifest_folder, capture_output=True, env=env,
                                              input=struct.pack("<I", len(request)) + request,
                                              timeout=60)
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
            with self.subTest(scope=scope), self.removed_on_failure(package.msi):
                before = snapshot()
                result = msiexec("/i", package.msi)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                manifests = self.check_installed(package)
                self.assertOnlyTheRegistrations(before, snapshot(), package)
                self.check_host_relays(package, manifests)
                result = msiexec("/x", package.msi)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertFalse(registered(package.product_code()))
                self.assertSameState(before, snapshot())

    def test_a_hand_install_and_repair_in_the_package_folder_leave_nothing_after_removal(self):
        """The registration program run by hand in the package's folder, as a user who follows
        its fixes does: install for another extension keeps Firefox's registration as the
        package made it, repair finds nothing to change and brings back a deleted manifest with
        the package's IDs, and after uninstall and install by hand, removing the package still
        leaves no key, value or file of ours."""
        for scope, package in self.packages.items():
            with self.subTest(scope=scope), self.removed_on_failure(package.msi):
                before = snapshot()
                result = msiexec("/i", package.msi)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                folder = unix_path(package.folder)
                ctl = os.path.join(folder, "tarnwick_nmh_ctl.exe")
                machine = ["--machine"] if scope == "machine" else []
                keys = [(package.root, path) for path in self.registrations(package)]
                registered = default_values(keys)
                with open(os.path.join(folder, f"{NAME}.firefox.json"), "rb") as f:
                    firefox = f.read()

                extension = "abcdefghijklmnopabcdefghijklmnop"
                result = wine(ctl, "install", "--chrome", extension, *machine, cwd=folder)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("Left the registration of Firefox", result.stdout)
                self.assertEqual(default_values(keys), registered)
                with open(os.path.join(folder, f"{NAME}.firefox.json"), "rb") as f:
                    self.assertEqual(f.read(), firefox)
                with open(os.path.join(folder, f"{NAME}.chromium.json"), encoding="utf-8") as f:
                    self.assertEqual(json.load(f)["allowed_origins"],
                                     [f"chrome-extension://{extension}/"])

                result = wine(ctl, "repair", *machine, cwd=folder)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(result.stdout.count("right for this copy, nothing to change"), 2,
                                 result.stdout)
                # A deleted manifest comes back with the IDs the package recorded.
                os.remove(os.path.join(folder, f"{NAME}.firefox.json"))
                result = wine(ctl, "repair", *machine, cwd=folder)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(f"the IDs recorded in {package.root}\\", result.stdout)
                with open(os.path.join(folder, f"{NAME}.firefox.json"), encoding="utf-8") as f:
                    self.assertEqual(json.load(f)["allowed_extensions"], CONFIG["firefox_ids"])

                # Removed by hand and registered again: the keys are install's now, with its
                # records in them.
                for command in [["uninstall"], ["install", "--chrome", extension, "--firefox",
                                                "tarnwick@example.com"]]:
                    result = wine(ctl, *command, *machine, cwd=folder)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

                result = msiexec("/x", package.msi)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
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

                with self.removed_on_failure(lower, package.msi):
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
                    self.assertOnlyTheRegistrations(before, installed, package)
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
    parser.add_argument("--registry", required=True, help="the built tarnwick_test_registry.exe")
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
    if "WINEPREFIX" not in os.environ:
        parser.error("run it in a Wine prefix of its own: ctest --preset windows -R msi_test")
    CONFIG.update(wine_run=args.wine_run, registry=args.registry, release=args.release,
                  name=args.name, payload=args.payload, wxs=args.wxs, wixl=args.wixl, stub=args.stub,
                  chrome_ids=args.chrome_ids.split(","), firefox_ids=args.firefox_ids.split(","), msiinfo=args.msiinfo,
                  work=os.path.abspath(args.work), prefix=os.environ["WINEPREFIX"])
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

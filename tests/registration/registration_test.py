#!/usr/bin/env python3
"""Runs install.cmd and uninstall.cmd under Wine's cmd, as a user would run them from the unpacked
package, in a folder whose path needs quoting everywhere, and reads back the registry and the
manifests they leave."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import unittest

NAME = "com.tarnwick.nmh"
# Every key below which install.cmd may make keys of its own.
VENDOR_KEYS = [
    r"HKCU\Software\Google",
    r"HKCU\Software\Microsoft\Edge",
    r"HKCU\Software\Chromium",
    r"HKCU\Software\Mozilla",
]
CHROMIUM_KEYS = [
    r"HKCU\Software\Google\Chrome\NativeMessagingHosts\com.tarnwick.nmh",
    r"HKCU\Software\Microsoft\Edge\NativeMessagingHosts\com.tarnwick.nmh",
    r"HKCU\Software\Chromium\NativeMessagingHosts\com.tarnwick.nmh",
]
FIREFOX_KEY = r"HKCU\Software\Mozilla\NativeMessagingHosts\com.tarnwick.nmh"
CHROME_IDS = ["abcdefghijklmnopabcdefghijklmnop", "ponmlkjihgfedcbaponmlkjihgfedcba"]
FIREFOX_IDS = ["tarnwick@example.com", "{0c7b5a2e-93f1-4d6a-b8e2-5f41c9d0a7b3}"]
# Space, parentheses, ampersand and exclamation mark: each breaks a batch script that lets cmd
# see the path unquoted or with delayed expansion on.
FOLDER = "Tarnwick Host (x86) & co!"

CONFIG = {}


def wine(*args, cwd=None):
    return subprocess.run([CONFIG["wine_run"], *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, errors="replace", timeout=120)


def reg(*args):
    return wine("reg", *args)


def default_value(key):
    """The default value of a key, or None when the key is missing."""
    result = reg("query", key, "/ve")
    if result.returncode != 0:
        return None
    for line in result.stdout.splitlines():
        parts = line.strip().split("    ")
        if len(parts) == 3 and parts[1] == "REG_SZ":
            return parts[2]
    return ""


def key_exists(key):
    return reg("query", key).returncode == 0


def registry_state():
    """Everything below the vendor keys, as reg lists it."""
    state = {}
    for key in VENDOR_KEYS:
        result = reg("query", key, "/s")
        state[key] = result.stdout.strip() if result.returncode == 0 else None
    return state


def remove_vendor_keys():
    for key in VENDOR_KEYS:
        reg("delete", key, "/f")


def windows_path(path):
    result = wine("winepath", "-w", path)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


class Registration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(CONFIG["work"], FOLDER)
        shutil.rmtree(cls.folder, ignore_errors=True)
        os.makedirs(cls.folder)
        for name in ("install.cmd", "uninstall.cmd", "chromium.json.template",
                     "firefox.json.template"):
            shutil.copy(os.path.join(CONFIG["scripts"], name), cls.folder)
        shutil.copy(CONFIG["host"], os.path.join(cls.folder, "tarnwick_nmh.exe"))
        cls.shipped = sorted(os.listdir(cls.folder))
        cls.windows_folder = windows_path(cls.folder).rstrip("\\") + "\\"

    def setUp(self):
        # The Wine prefix is shared with other tests and outlives a failed run.
        remove_vendor_keys()
        self.addCleanup(remove_vendor_keys)
        for name in os.listdir(self.folder):
            if name not in self.shipped:
                os.remove(os.path.join(self.folder, name))

    def run_script(self, script, *args):
        return wine("cmd", "/c", script, *args, cwd=self.folder)

    def install(self, *args):
        result = self.run_script("install.cmd", *args)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def uninstall(self, *args):
        result = self.run_script("uninstall.cmd", *args)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def folder_contents(self):
        contents = {}
        for name in os.listdir(self.folder):
            with open(os.path.join(self.folder, name), "rb") as file:
                contents[name] = file.read()
        return contents

    def manifest(self, family):
        with open(os.path.join(self.folder, f"{NAME}.{family}.json"), "rb") as file:
            return json.loads(file.read().decode("utf-8"))

    def id_arguments(self):
        args = []
        for id in CHROME_IDS:
            args += ["--chrome", id]
        for id in FIREFOX_IDS:
            args += ["--firefox", id]
        return args

    def check_registered(self):
        host = self.windows_folder + "tarnwick_nmh.exe"
        expected = {
            "chromium": ("allowed_origins", [f"chrome-extension://{id}/" for id in CHROME_IDS]),
            "firefox": ("allowed_extensions", FIREFOX_IDS),
        }
        for family, (member, ids) in expected.items():
            with self.subTest(manifest=family):
                document = self.manifest(family)
                self.assertEqual(sorted(document), sorted(["name", "description", "path", "type",
                                                           member]))
                self.assertEqual(document["name"], NAME)
                self.assertEqual(document["type"], "stdio")
                self.assertTrue(document["description"])
                self.assertEqual(document["path"], host)
                self.assertRegex(document["path"], r"^[A-Za-z]:\\")
                self.assertEqual(document[member], ids)
        for key in CHROMIUM_KEYS:
            self.assertEqual(default_value(key), self.windows_folder + f"{NAME}.chromium.json", key)
        self.assertEqual(default_value(FIREFOX_KEY), self.windows_folder + f"{NAME}.firefox.json")

    def test_install_registers_all_browsers_and_a_second_run_changes_nothing(self):
        self.install(*self.id_arguments())
        self.check_registered()
        state = registry_state()
        files = self.folder_contents()

        self.install(*self.id_arguments())
        self.check_registered()
        self.assertEqual(registry_state(), state)
        self.assertEqual(self.folder_contents(), files)

    def test_uninstall_leaves_exactly_what_was_there_before_install(self):
        # Keys of the browsers themselves and of another host, there before and kept after.
        self.assertEqual(reg("add", r"HKCU\Software\Mozilla\Firefox", "/v", "keep", "/d", "1",
                             "/f").returncode, 0)
        self.assertEqual(reg("add", r"HKCU\Software\Google\Chrome\NativeMessagingHosts\other.host",
                             "/ve", "/d", r"C:\other\host.json", "/f").returncode, 0)
        before = registry_state()

        self.install(*self.id_arguments())
        # Chromium is installed while the host is registered: its new settings stay.
        self.assertEqual(reg("add", r"HKCU\Software\Chromium", "/v", "later", "/d", "1",
                             "/f").returncode, 0)
        self.uninstall()

        after = registry_state()
        self.assertIsNotNone(after.pop(r"HKCU\Software\Chromium"))
        self.assertFalse(key_exists(r"HKCU\Software\Chromium\NativeMessagingHosts"))
        before.pop(r"HKCU\Software\Chromium")
        self.assertEqual(after, before)
        self.assertEqual(sorted(os.listdir(self.folder)), self.shipped)

        # A second run finds nothing to do.
        self.uninstall()
        self.assertEqual(sorted(os.listdir(self.folder)), self.shipped)

    def test_uninstall_of_a_fresh_install_removes_every_key_it_made(self):
        before = registry_state()
        self.assertEqual(set(before.values()), {None})
        self.install(*self.id_arguments())
        self.uninstall()
        self.assertEqual(registry_state(), before)
        self.assertEqual(sorted(os.listdir(self.folder)), self.shipped)

    def test_a_family_given_no_id_is_unregistered(self):
        self.install(*self.id_arguments())
        self.install("--chrome", CHROME_IDS[0])
        self.assertEqual(self.manifest("chromium")["allowed_origins"],
                         [f"chrome-extension://{CHROME_IDS[0]}/"])
        self.assertFalse(os.path.exists(os.path.join(self.folder, f"{NAME}.firefox.json")))
        self.assertFalse(key_exists(r"HKCU\Software\Mozilla"))

        self.install("--firefox", FIREFOX_IDS[1])
        self.assertEqual(self.manifest("firefox")["allowed_extensions"], [FIREFOX_IDS[1]])
        self.assertFalse(os.path.exists(os.path.join(self.folder, f"{NAME}.chromium.json")))
        for key in (r"HKCU\Software\Google", r"HKCU\Software\Microsoft\Edge",
                    r"HKCU\Software\Chromium"):
            self.assertFalse(key_exists(key), key)

    def test_bad_arguments_are_refused_before_any_change(self):
        marker = os.path.join(self.folder, "injected.txt")
        injected = f"> {windows_path(marker)}"
        cases = [
            [],
            ["--chrome"],
            ["--edge", CHROME_IDS[0]],
            ["--chrome", CHROME_IDS[0][:31]],
            ["--chrome", CHROME_IDS[0] + "a"],
            ["--chrome", CHROME_IDS[0][:31] + "q"],
            ["--chrome", CHROME_IDS[0][:31] + "P"],
            ["--chrome", CHROME_IDS[0] + "/"],
            ["--chrome", f"{CHROME_IDS[0]}&echo x{injected}"],
            ["--chrome", f'{CHROME_IDS[0]}/", "chrome-extension://*'],
            ["--firefox", "@example.com x"],
            ["--firefox", "tarnwick@"],
            ["--firefox", "tarn@wick@example.com"],
            ["--firefox", "tarn wick@example.com"],
            ["--firefox", "tarnwick@example.com/"],
            ["--firefox", "a" * 70 + "@example.com"],
            ["--firefox", FIREFOX_IDS[1][:-2] + "}"],
            ["--firefox", FIREFOX_IDS[1][:-1] + "0}"],
            ["--firefox", FIREFOX_IDS[1][:9] + FIREFOX_IDS[1][10] + "-" + FIREFOX_IDS[1][11:]],
            ["--firefox", FIREFOX_IDS[1].replace("a", "g", 1)],
            ["--firefox", FIREFOX_IDS[1][:-5] + "-" + FIREFOX_IDS[1][-4:]],
            ["--firefox", FIREFOX_IDS[1].strip("{}")],
            ["--firefox", f"tarnwick@example.com&echo x{injected}"],
            ["--firefox", 'tarnwick@example.com", "*'],
            # A good ID does not let a bad one through.
            ["--chrome", CHROME_IDS[0], "--firefox", "tarnwick@example.com;x"],
        ]
        before = registry_state()
        for args in cases:
            with self.subTest(args=args):
                result = self.run_script("install.cmd", *args)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("install:", result.stderr)
                self.assertEqual(sorted(os.listdir(self.folder)), self.shipped)
        # Once for all cases: each reading of the registry costs four Wine processes.
        self.assertEqual(registry_state(), before)
        self.assertFalse(os.path.exists(marker))

    def test_install_refuses_a_folder_without_the_host(self):
        os.rename(os.path.join(self.folder, "tarnwick_nmh.exe"),
                  os.path.join(self.folder, "moved.exe"))
        self.addCleanup(os.rename, os.path.join(self.folder, "moved.exe"),
                        os.path.join(self.folder, "tarnwick_nmh.exe"))
        before = registry_state()
        result = self.run_script("install.cmd", "--chrome", CHROME_IDS[0])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("tarnwick_nmh.exe", result.stderr)
        self.assertEqual(registry_state(), before)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--scripts", required=True, help="folder of install.cmd and its templates")
    parser.add_argument("--host", required=True, help="the built tarnwick_nmh.exe")
    parser.add_argument("--work", required=True, help="a folder of the build tree for the test")
    args, rest = parser.parse_known_args()
    CONFIG.update(wine_run=args.wine_run, scripts=args.scripts, host=args.host, work=args.work)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

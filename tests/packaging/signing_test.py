#!/usr/bin/env python3
"""Builds the release signed with a throwaway self-signed code-signing certificate made here with
openssl, and checks every program and package with osslsigncode verify; a missing or wrong
password fails the build with a clear message, never shows the password and leaves the release
folder without a file; the default build is unsigned. It signs in a build tree whose programs
are built already (the reproducibility test's copy): only the release step runs again."""

import argparse
import http.server
import os
import shutil
import subprocess
import sys
import threading
import unittest
import zipfile

PASSWORD = "Throwaway-Pa55word-for-the-test"
WRONG = "Not-the-Pa55word"
CONFIG = {}


def run(command, cwd=None, env=None, check=True):
    result = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, errors="replace", timeout=900)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed:\n{result.stdout}\n{result.stderr}")
    return result


def environment(password=None):
    # No proxy: the only server osslsigncode may ask is the test's own on the loopback address.
    env = {k: v for k, v in os.environ.items()
           if k != "TARNWICK_SIGN_PASSWORD" and not k.lower().endswith("_proxy")}
    env["no_proxy"] = "127.0.0.1"
    if password is not None:
        env["TARNWICK_SIGN_PASSWORD"] = password
    return env


def verify(path):
    return run([CONFIG["osslsigncode"], "verify", "-CAfile", CONFIG["cert"], "-in", path], check=False)


class SigningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = CONFIG["work"]
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        key, cert, p12 = (os.path.join(work, name) for name in ("key.pem", "cert.pem", "signing.p12"))
        run([CONFIG["openssl"], "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
             "-days", "2", "-subj", "/CN=Tarnwick throwaway test signer",
             "-addext", "extendedKeyUsage=codeSigning", "-addext", "keyUsage=digitalSignature"])
        # The password reaches openssl through its environment, as it reaches the build.
        run([CONFIG["openssl"], "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12,
             "-passout", "env:TARNWICK_SIGN_PASSWORD"], env=environment(PASSWORD))
        CONFIG["cert"] = cert
        cls.build = CONFIG["build"]
        cls.release = os.path.join(cls.build, "release")
        cls.configure(TARNWICK_SIGN_PKCS12=p12, TARNWICK_SIGN_PASSWORD_FILE="")

    @classmethod
    def configure(cls, **cache):
        run([CONFIG["cmake"], "-S", CONFIG["source"], "-B", cls.build,
             f"-DTARNWICK_OSSLSIGNCODE={CONFIG['osslsigncode']}",
             *[f"-D{name}={value}" for name, value in cache.items()]])

    def build_release(self, password):
        # The release step reruns only when an input changes; a new password is none.
        if os.path.exists(os.path.join(self.release, "SHA256SUMS")):
            os.remove(os.path.join(self.release, "SHA256SUMS"))
        jobs = len(os.sched_getaffinity(0))
        result = run([CONFIG["cmake"], "--build", self.build, "--target", "release", "-j", str(jobs),
                      "--", "-v"], env=environment(password), check=False)
        output = result.stdout + result.stderr
        for secret in (PASSWORD, WRONG):
            self.assertNotIn(secret, output, "the build printed the password")
        return result.returncode, output

    def assertNothingReleased(self):
        self.assertEqual(os.listdir(self.release) if os.path.isdir(self.release) else [], [],
                         "files left in the release folder")
        for folder, _, names in os.walk(self.build):
            for name in names:
                self.assertFalse(name.endswith(".signing") or name == "password",
                                 f"{os.path.join(folder, name)} left behind")

    def check_signed_release(self):
        shipped = sorted(os.listdir(self.release))
        signable = [name for name in shipped if name.endswith((".exe", ".msi"))]
        self.assertIn("tarnwick_nmh.exe", signable)
        self.assertEqual(sum(name.endswith(".msi") for name in signable), 2, shipped)
        for name in signable:
            result = verify(os.path.join(self.release, name))
            self.assertEqual(result.returncode, 0, f"{name}:\n{result.stdout}{result.stderr}")
        self.assertEqual(run(["sha256sum", "-c", "SHA256SUMS"], cwd=self.release).returncode, 0)

        # The packages carry the signed programs.
        with open(os.path.join(self.release, "tarnwick_nmh.exe"), "rb") as exe:
            signed_host = exe.read()
        zips = [name for name in shipped if name.endswith(".zip")]
        with zipfile.ZipFile(os.path.join(self.release, zips[0])) as archive:
            inner = [n for n in archive.namelist() if n.endswith("/tarnwick_nmh.exe")]
            self.assertEqual(archive.read(inner[0]), signed_host, "the zip holds an unsigned host")
        for msi in (name for name in shipped if name.endswith(".msi")):
            extracted = os.path.join(CONFIG["work"], "extracted", msi)
            shutil.rmtree(extracted, ignore_errors=True)
            os.makedirs(extracted)
            run([CONFIG["msiextract"], "-C", extracted, os.path.join(self.release, msi)])
            hosts = [os.path.join(folder, "tarnwick_nmh.exe") for folder, _, names in os.walk(extracted)
                     if "tarnwick_nmh.exe" in names]
            self.assertEqual(len(hosts), 1, f"{msi}: {hosts}")
            with open(hosts[0], "rb") as exe:
                self.assertEqual(exe.read(), signed_host, f"{msi} holds an unsigned host")

    def test_1_missing_password_fails_and_releases_nothing(self):
        status, output = self.build_release(None)
        self.assertNotEqual(status, 0)
        self.assertIn("no password for", output)
        self.assertIn("TARNWICK_SIGN_PASSWORD", output)
        self.assertNothingReleased()

    def test_2_wrong_password_fails_and_releases_nothing(self):
        status, output = self.build_release(WRONG)
        self.assertNotEqual(status, 0)
        self.assertIn("is the password right?", output)
        self.assertNothingReleased()

    def test_3_password_from_the_environment_signs_every_program_and_package(self):
        status, output = self.build_release(PASSWORD)
        self.assertEqual(status, 0, output[-4000:])
        self.check_signed_release()
        self.assertFalse(os.path.exists(os.path.join(self.build, "packaging", "release-work", "secret")),
                         "the password file outlived the signing")

    def test_4_password_from_a_file_signs_too(self):
        password_file = os.path.join(CONFIG["work"], "password.txt")
        with open(password_file, "w") as out:
            out.write(PASSWORD + "\n")
        os.chmod(password_file, 0o600)
        self.configure(TARNWICK_SIGN_PASSWORD_FILE=password_file)
        try:
            status, output = self.build_release(None)
            self.assertEqual(status, 0, output[-4000:])
            self.check_signed_release()
        finally:
            self.configure(TARNWICK_SIGN_PASSWORD_FILE="")

    def test_5_a_timestamp_server_is_asked_and_its_failure_fails_the_build(self):
        requests = []

        class Refusing(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                requests.append((self.path, self.headers.get("Content-Type")))
                self.send_error(503)

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Refusing)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = f"http://127.0.0.1:{server.server_address[1]}/tsa"
        self.configure(TARNWICK_SIGN_TIMESTAMP_URL=url)
        try:
            status, output = self.build_release(PASSWORD)
        finally:
            server.shutdown()
            server.server_close()
            self.configure(TARNWICK_SIGN_TIMESTAMP_URL="")
        self.assertNotEqual(status, 0)
        self.assertTrue(requests, "the timestamp server was never asked")
        self.assertEqual(requests[0][0], "/tsa")
        self.assertIn("signing tarnwick_nmh.exe", output)
        self.assertNothingReleased()

    def test_the_default_build_is_unsigned(self):
        for name in sorted(os.listdir(CONFIG["default_release"])):
            if name.endswith((".exe", ".msi")):
                with self.subTest(name=name):
                    self.assertNotEqual(verify(os.path.join(CONFIG["default_release"], name)).returncode, 0)


def main():
    parser = argparse.ArgumentParser()
    # --source and --build: a configured Windows build tree of the source, with TARNWICK_TESTS off.
    for option in ("source", "build", "work", "cmake", "openssl", "osslsigncode", "msiextract",
                   "default-release"):
        parser.add_argument(f"--{option}", required=True)
    args, rest = parser.parse_known_args()
    CONFIG.update({name.replace("-", "_"): os.path.abspath(value) if os.sep in value else value
                   for name, value in vars(args).items()})
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

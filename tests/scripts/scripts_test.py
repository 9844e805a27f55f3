#!/usr/bin/env python3
"""The checks that CI leans on, each fed what it exists to refuse: a check
that passes whatever it is given would let its fault through unseen.

  scripts_test.py SOURCE_DIR
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(sys.argv.pop(1) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2])


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kwargs)


class TestReport(unittest.TestCase):
    """scripts/test-report --tls passes only when the wss:// tests started."""

    def report(self, outputs):
        """Runs the report on a made-up TLS tree whose ctest registered one
        test of each wss:// program, with these outputs."""
        with tempfile.TemporaryDirectory() as scratch:
            build = Path(scratch) / "build"
            (build / "Testing").mkdir(parents=True)
            (build / "CMakeCache.txt").write_text("WSSHIM_TLS:BOOL=ON\n")
            names = {"E2eTls.Relays": "e2e_tls_tests", "TlsPki.Loads": "e2e_tls_support_tests"}
            cases = "".join(
                f'<testcase name="{name}" status="run"><system-out>{outputs[name]}</system-out></testcase>'
                for name in names)
            (build / "Testing" / "ctest-junit.xml").write_text(f"<testsuite>{cases}</testsuite>")
            # A ctest that lists the tests as the real one registers them.
            bin_dir = Path(scratch) / "bin"
            bin_dir.mkdir()
            listing = {"tests": [{"name": n, "command": [f"/b/tests/{exe}", f"--gtest_filter={n}"]}
                                 for n, exe in names.items()]}
            ctest = bin_dir / "ctest"
            ctest.write_text(f"#!/bin/sh\ncat <<'EOF'\n{json.dumps(listing)}\nEOF\n")
            ctest.chmod(ctest.stat().st_mode | stat.S_IEXEC)
            env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
            return run([sys.executable, str(SOURCE / "scripts/test-report"), str(build), "--tls"], env=env)

    def test_wss_tests_that_never_started_fail_the_report(self):
        # Marked run, as ctest marks a test whose GoogleTest set-up skipped
        # it, but no "[ RUN ]" line: it never ran.
        done = self.report({"E2eTls.Relays": "[  PASSED  ] 0 tests.", "TlsPki.Loads": "[  PASSED  ] 0 tests."})
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("none of the 1 tests of e2e_tls_tests started", done.stderr)

    def test_wss_tests_that_ran_pass_the_report(self):
        done = self.report({"E2eTls.Relays": "[ RUN      ] E2eTls.Relays\n[       OK ] E2eTls.Relays",
                            "TlsPki.Loads": "[ RUN      ] TlsPki.Loads\n[       OK ] TlsPki.Loads"})
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("the wss:// suite ran: 1 of e2e_tls_tests, 1 of e2e_tls_support_tests", done.stdout)


class CheckSetup(unittest.TestCase):
    """.ci/check-setup fails when a profile stops installing a package."""

    def test_a_profile_that_loses_a_package_fails_the_check(self):
        if shutil.which("dpkg-query") is None or not Path("/etc/os-release").exists():
            self.skipTest("not a Debian system")
        with tempfile.TemporaryDirectory() as scratch:
            tree = Path(scratch)
            for path in (".ci/check-setup", "scripts/setup"):
                (tree / path).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(SOURCE / path, tree / path)
            setup = tree / "scripts/setup"
            text = setup.read_text()
            self.assertIn(" tinyproxy microsocks", text)
            setup.write_text(text.replace(" tinyproxy microsocks", " tinyproxy", 1))
            done = run(["bash", str(tree / ".ci/check-setup")])
            if "not a release this check knows" in done.stderr:
                self.skipTest(done.stderr.strip())
            self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
            self.assertIn("scripts/setup test no longer installs microsocks", done.stderr)


class RelayedOver(unittest.TestCase):
    """CI's demo check holds each demo to its scheme."""

    def check(self, scheme, log_text):
        with tempfile.NamedTemporaryFile("w", suffix=".log") as log:
            log.write(log_text)
            log.flush()
            return run(["bash", str(SOURCE / ".ci/relayed-over"), scheme, log.name])

    def test_each_scheme_passes_only_on_its_own(self):
        ws = "INFO shim: ws connected to ws://127.0.0.1:40000/ (127.0.0.1:40000)\n"
        wss = "INFO shim: ws connected to wss://localhost:40000/ (127.0.0.1:40000)\n"
        for scheme, log, status in (("ws", ws, 0), ("wss", wss, 0), ("wss", ws, 1), ("ws", wss, 1),
                                    ("wss", "demo: every datagram came back through the shim\n", 1)):
            with self.subTest(scheme=scheme, log=log):
                self.assertEqual(self.check(scheme, log).returncode, status)


if __name__ == "__main__":
    unittest.main(verbosity=2)

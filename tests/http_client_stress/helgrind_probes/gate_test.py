#!/usr/bin/env python3
"""The helgrind run of the HTTP client (helgrind_races.py) fails on each kind of thread error that
helgrind_probe makes through the client, and passes the probe without one; a log whose reports it
cannot read fails it as well.

Usage: gate_test.py GATE VALGRIND SUPPRESSIONS PROBE WORK_DIR
"""
import os
import pathlib
import subprocess
import sys
import unittest

GATE, VALGRIND, SUPPRESSIONS, PROBE, WORK = sys.argv[1:6]


def gate(valgrind, program, name):
    log = pathlib.Path(WORK) / f"{name}.log"
    r = subprocess.run([sys.executable, GATE, "--valgrind", valgrind, "--suppressions",
                        SUPPRESSIONS, "--log", str(log), "--", *program],
                       capture_output=True, text=True, timeout=600)
    return r.returncode, r.stdout + r.stderr


class HelgrindGate(unittest.TestCase):
    def test_each_kind_of_error_in_our_code_fails_the_run(self):
        for fault, expected in [
            ("lock-order", r'lock order "0x[0-9A-F]+ before 0x[0-9A-F]+" violated'),
            ("wait-unheld-mutex", r"pthread_cond_\{timed\}wait called with un-held mutex"),
        ]:
            with self.subTest(fault=fault):
                rc, out = gate(VALGRIND, [PROBE, fault], fault)
                self.assertEqual(rc, 1, out)
                self.assertRegex(out, r"reports, 1 with a frame in our code or libcurl")
                self.assertRegex(out, expected)

    def test_the_same_calls_without_the_error_pass(self):
        rc, out = gate(VALGRIND, [PROBE, "clean"], "clean")
        self.assertEqual(rc, 0, out)
        self.assertRegex(out, r"reports, 0 with a frame in our code or libcurl")

    def test_a_report_it_cannot_read_fails_the_run(self):
        # A log that counts an error it does not lay out as helgrind's reports are.
        fake = pathlib.Path(WORK) / "fake-valgrind"
        fake.write_text(
            "#!/bin/sh\n"
            'for a in "$@"; do case "$a" in --log-file=*) log="${a#--log-file=}";; esac; done\n'
            "printf '==7== Helgrind, a thread error detector\\n"
            "==7== Thread #2: some kind of error\\n"
            "==7==    at 0x4849516: kestrin::http_client::call() (in /probe)\\n"
            "==7== ERROR SUMMARY: 1 errors from 1 contexts (suppressed: 0 from 0)\\n' >\"$log\"\n")
        fake.chmod(0o755)
        rc, out = gate(str(fake), ["/bin/true"], "unreadable")
        self.assertEqual(rc, 1, out)
        self.assertIn("the log counts 1 errors, of which 0 were read", out)


if __name__ == "__main__":
    os.makedirs(WORK, exist_ok=True)
    unittest.main(argv=sys.argv[:1])

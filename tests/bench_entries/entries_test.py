#!/usr/bin/env python3
"""The benchmarks' test run entries fail on what they guard: a benchmark started through
bench/run_entry.py fails its entry when a case answers an error, aborts, or no case runs; the
HTTP benchmark scripts fail when the route they load answers 500 (at the first answer or under
load) or the server goes away, against a stand-in for kestrind (failing_backend.py), and pass
against one that answers 200.

Usage: entries_test.py SOURCE_DIR PROBE_BENCHMARK
"""
import os
import pathlib
import subprocess
import sys
import unittest

SOURCE = pathlib.Path(sys.argv[1])
PROBE = sys.argv[2]
BACKEND = pathlib.Path(__file__).with_name("failing_backend.py")


def run(cmd, env=None):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120, cwd=SOURCE,
                       env=dict(os.environ, **(env or {})))
    return r.returncode, r.stdout + r.stderr


class BenchmarkEntry(unittest.TestCase):
    def test_entry_fails_on_errors_and_passes_a_clean_case(self):
        for case, rc, said in [
            ("^Passes/", 0, None),
            ("^AnswersAnError/", 1, "AnswersAnError/iterations:1 failed: the measured call "
                                    "answered 500"),
            ("^SetUpAborts/", 1, "ended with signal 6 (SIGABRT)"),
            ("^NoSuchCase$", 1, "ran no case"),
        ]:
            with self.subTest(case=case):
                got, out = run([sys.executable, str(SOURCE / "bench" / "run_entry.py"), PROBE,
                                f"--benchmark_filter={case}", "--benchmark_min_time=0.01"])
                self.assertEqual(got, rc, out)
                if said:
                    self.assertIn(said, out)


class HttpScripts(unittest.TestCase):
    def script(self, name, env):
        return run(["bash", str(SOURCE / "bench" / name)],
                   dict(env, KESTRIND=str(BACKEND), DURATION="1s", SERVER_CPUS="0",
                        LOAD_CPUS="1"))

    def test_a_route_that_answers_500_fails_the_run(self):
        for name, env, said in [
            ("settings_http.sh", {"FAIL_PATH": "/api/settings", "FAIL_AFTER": "0"},
             "the first GET /api/settings failed"),
            ("settings_http.sh", {"FAIL_PATH": "/api/settings", "FAIL_AFTER": "1"},
             "answers were not 2xx or 3xx"),
            ("http_health.sh", {"FAIL_PATH": "/health", "FAIL_AFTER": "1"},
             "answers were not 2xx or 3xx"),
            ("http_health.sh", {"EXIT_AFTER": "50"}, "the load failed: connect"),
        ]:
            with self.subTest(script=name, env=env):
                rc, out = self.script(name, env)
                self.assertNotEqual(rc, 0, out)
                self.assertIn(said, out)

    def test_a_route_that_answers_200_passes(self):
        for name in ("settings_http.sh", "http_health.sh"):
            with self.subTest(script=name):
                rc, out = self.script(name, {})
                self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

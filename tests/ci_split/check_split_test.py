#!/usr/bin/env python3
"""check_split.py on small test trees: it names each check that no build of the test command
makes, in a folder of the release run, a nested folder or a folder only the sanitized build runs,
and passes the checks that one build or the other makes."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_split.py")

ROOT = """set(KESTRIN_RELEASE_RUN_TESTS readme fakes soak)
file(GLOB dirs */CMakeLists.txt)
"""
# A folder of the release run that the sanitized build leaves out, one that both builds run, and
# one that only the sanitized build runs (not in the list).
LEFT_OUT = "if(KESTRIN_SANITIZE)\n  return()\nendif()\nkestrin_test(NAME readme)\n"
BOTH = "kestrin_test(NAME soak)\n"
SANITIZED_ONLY = "kestrin_test(NAME db)\nadd_subdirectory(recovery)\n"
ONLY_SANITIZED_ASSERTS = "#ifdef __SANITIZE_ADDRESS__\n  EXPECT_EQ(leaks, 0);\n#endif\n"
ONLY_UNSANITIZED_ASSERTS = "#if !defined(__SANITIZE_ADDRESS__)\n  EXPECT_LT(ms, 50);\n#endif\n"


def check(files):
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d) / "tests"
        for path, text in {"CMakeLists.txt": ROOT, "readme/CMakeLists.txt": LEFT_OUT,
                           "soak/CMakeLists.txt": BOTH, "db/CMakeLists.txt": SANITIZED_ONLY,
                           "db/recovery/CMakeLists.txt": "kestrin_test(NAME db_recovery)\n",
                           **files}.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_text(text)
        r = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True,
                           text=True, timeout=60)
        return r.returncode, r.stdout


class CheckSplit(unittest.TestCase):
    def test_checks_no_build_makes_are_named(self):
        cases = [
            # A sanitizer-only assertion in a release-run folder the sanitized build leaves out.
            ({"readme/readme_test.cpp": ONLY_SANITIZED_ASSERTS},
             "readme/readme_test.cpp:2: an assertion only a sanitized build compiles, in a "
             "folder only the release build runs"),
            # An unsanitized-only assertion in a nested folder that only the sanitized build runs.
            ({"db/recovery/salvage_test.cpp": ONLY_UNSANITIZED_ASSERTS},
             "db/recovery/salvage_test.cpp:2: an assertion only an unsanitized build compiles, "
             "in a folder only the sanitized build runs"),
            # Tests a nested folder adds only without the sanitizers, where only they run it.
            ({"db/recovery/CMakeLists.txt":
              "if(NOT KESTRIN_SANITIZE)\n  kestrin_test(NAME db_recovery)\nendif()\n"},
             "db/recovery/CMakeLists.txt:2: a test that only a build which does not run this "
             "folder adds"),
            # A nested folder that a release-run folder adds only to the release build.
            ({"soak/CMakeLists.txt": BOTH + "if(NOT KESTRIN_SANITIZE)\n"
              "  add_subdirectory(probes)\nendif()\n",
              "soak/probes/CMakeLists.txt": "add_executable(probe probe.cpp)\n",
              "soak/probes/probe.cpp": ONLY_SANITIZED_ASSERTS},
             "soak/probes/probe.cpp:2: an assertion only a sanitized build compiles, in a "
             "folder only the release build runs"),
            # Tests after a return() that the sanitized build takes, in a folder only it runs.
            ({"db/CMakeLists.txt": "if(KESTRIN_SANITIZE)\n  return()\nendif()\n" +
              SANITIZED_ONLY},
             "db/CMakeLists.txt:4: a test that only a build which does not run this folder adds"),
        ]
        for files, problem in cases:
            with self.subTest(problem=problem):
                rc, out = check(files)
                self.assertEqual(rc, 1, out)
                self.assertIn(problem, out.splitlines())

    def test_checks_the_build_running_their_folder_makes_pass(self):
        cases = [
            {"soak/soak_test.cpp": ONLY_SANITIZED_ASSERTS + ONLY_UNSANITIZED_ASSERTS},
            {"readme/readme_test.cpp": ONLY_UNSANITIZED_ASSERTS},
            {"db/recovery/salvage_test.cpp": ONLY_SANITIZED_ASSERTS},
            {"db/CMakeLists.txt": SANITIZED_ONLY + "if(KESTRIN_SANITIZE)\n"
             "  add_test(NAME db_leaks COMMAND x)\nendif()\n"},
        ]
        for files in cases:
            with self.subTest(files=list(files)):
                rc, out = check(files)
                self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Checks that the split of the tests between the two builds of the test command drops no check.

The release build builds only the test folders that tests/CMakeLists.txt lists in
KESTRIN_RELEASE_RUN_TESTS; the sanitized build builds every folder. So a check that a folder makes
only when it is built without the sanitizers never runs for a folder missing from that list:
  - a folder whose CMakeLists.txt adds or leaves out tests by KESTRIN_SANITIZE;
  - an assertion (EXPECT_, ASSERT_, GTEST_SKIP, FAIL, ADD_FAILURE) in a source file, in the part of
    a preprocessor conditional on a sanitizer that an unsanitized build compiles.
Each is named with its file and line. Usage: check_split.py TESTS_DIR
"""
import pathlib
import re
import sys

SANITIZER = re.compile(r"__SANITIZE_ADDRESS__|__SANITIZE_THREAD__|address_sanitizer|"
                       r"thread_sanitizer|undefined_behavior_sanitizer|KESTRIN_SANITIZE")
ASSERTION = re.compile(r"\b(EXPECT_\w+|ASSERT_\w+|GTEST_SKIP|GTEST_FAIL|FAIL|ADD_FAILURE)\s*\(")
DIRECTIVE = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)$")


def release_run(tests_dir):
    text = (tests_dir / "CMakeLists.txt").read_text()
    m = re.search(r"set\(KESTRIN_RELEASE_RUN_TESTS([^)]*)\)", text)
    if not m:
        raise SystemExit("tests/CMakeLists.txt sets no KESTRIN_RELEASE_RUN_TESTS")
    return set(m.group(1).split())


def unsanitized_branch(kind, expr):
    """Whether the first part of a conditional is what an unsanitized build compiles: True, False,
    or None when its expression is not a plain test of one sanitizer macro (then both parts count
    as unsanitized)."""
    e = expr.strip()
    if kind == "ifdef":
        return False
    if kind == "ifndef":
        return True
    if re.fullmatch(r"defined\s*\(?\s*\w+\s*\)?|__has_feature\s*\(\s*\w+\s*\)", e):
        return False
    if re.fullmatch(r"!\s*(defined\s*\(?\s*\w+\s*\)?|__has_feature\s*\(\s*\w+\s*\))", e):
        return True
    return None


def unsanitized_assertions(path):
    """Lines of `path` with an assertion that only an unsanitized build compiles."""
    found = []
    # Per open conditional: None when it does not test a sanitizer; otherwise whether the part
    # being read is compiled without the sanitizers (True), with them only (False), or either.
    stack = []
    first = []
    for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        d = DIRECTIVE.match(line)
        if d:
            kind, expr = d.group(1), d.group(2)
            if kind in ("if", "ifdef", "ifndef"):
                if SANITIZER.search(expr):
                    pol = unsanitized_branch(kind, expr)
                    stack.append(True if pol is None else pol)
                    first.append(pol)
                else:
                    stack.append(None)
                    first.append(None)
            elif kind in ("elif", "else") and stack:
                if stack[-1] is not None:
                    stack[-1] = True if first[-1] is None else not first[-1]
                elif kind == "elif" and SANITIZER.search(expr):
                    stack[-1] = True
                    first[-1] = None
            elif kind == "endif" and stack:
                stack.pop()
                first.pop()
            continue
        if any(part is True for part in stack) and ASSERTION.search(line):
            found.append(n)
    return found


def main():
    tests_dir = pathlib.Path(sys.argv[1]).resolve()
    release = release_run(tests_dir)
    problems = []
    for cmake in sorted(tests_dir.glob("*/CMakeLists.txt")):
        folder = cmake.parent
        if folder.name in release:
            continue
        for n, line in enumerate(cmake.read_text().splitlines(), 1):
            if "KESTRIN_SANITIZE" in line and not line.lstrip().startswith("#"):
                problems.append(f"{cmake.relative_to(tests_dir)}:{n}: tests chosen by the "
                                "sanitizer setting in a folder only the sanitized build runs")
        for src in sorted(folder.rglob("*")):
            if src.suffix not in (".cpp", ".hpp", ".h", ".cc"):
                continue
            for n in unsanitized_assertions(src):
                problems.append(f"{src.relative_to(tests_dir)}:{n}: an assertion only an "
                                "unsanitized build compiles, in a folder only the sanitized build "
                                "runs")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} checks that CI never makes: measure them in the sanitized build "
              "too, or add the folder to KESTRIN_RELEASE_RUN_TESTS")
        return 1
    print(f"every check runs in CI ({len(release)} folders in the release run)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

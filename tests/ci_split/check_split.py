#!/usr/bin/env python3
"""Checks that the split of the tests between the two builds of the test command drops no check.

The release build builds only the test folders that tests/CMakeLists.txt lists in
KESTRIN_RELEASE_RUN_TESTS; the sanitized build builds every folder, but a folder may leave itself
or some of its tests out of either build by KESTRIN_SANITIZE (the folders of the release run that
need an uninstrumented program return early in the sanitized one). A check that only one build
makes must be in a folder that build runs, or it runs nowhere:
  - a test that a CMakeLists.txt adds only in a build that does not run its folder (below an
    if() on the sanitizer setting, or after a return() below one);
  - an assertion (EXPECT_, ASSERT_, GTEST_SKIP, FAIL, ADD_FAILURE) in a source file, in the part
    of a preprocessor conditional on a sanitizer that only the build not running its folder
    compiles: the unsanitized part in a folder only the sanitized build runs, the sanitized part in
    a folder the sanitized build leaves out;
  - any other use of the sanitizer setting in a CMakeLists.txt of a folder that one build does not
    run (this check cannot follow where it leads).
Every CMakeLists.txt counts, those of nested folders (reached by add_subdirectory) included; a
source file belongs to the folder of the nearest CMakeLists.txt above it. The builds are those of
scripts/test.sh (release: benchmarks on, KESTRIN_SANITIZE off) and scripts/test-sanitized.sh
(KESTRIN_SANITIZE on, benchmarks off); any other setting counts as either. Each problem is named
with its file and line. Usage: check_split.py TESTS_DIR
"""
import pathlib
import re
import sys

SANITIZER = re.compile(r"__SANITIZE_ADDRESS__|__SANITIZE_THREAD__|address_sanitizer|"
                       r"thread_sanitizer|undefined_behavior_sanitizer|KESTRIN_SANITIZE")
ASSERTION = re.compile(r"\b(EXPECT_\w+|ASSERT_\w+|GTEST_SKIP|GTEST_FAIL|FAIL|ADD_FAILURE)\s*\(")
DIRECTIVE = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)$")
SOURCES = (".cpp", ".hpp", ".h", ".cc")

RELEASE, SANITIZED = "release", "sanitized"
BUILDS = {
    RELEASE: {"KESTRIN_SANITIZE": False, "KESTRIN_BUILD_BENCH": True, "KESTRIN_BUILD_TESTS": True},
    SANITIZED: {"KESTRIN_SANITIZE": True, "KESTRIN_BUILD_BENCH": False,
                "KESTRIN_BUILD_TESTS": True},
}
# Commands that add tests, and commands that compile the folder's sources.
TESTS = {"kestrin_test", "add_test", "gtest_discover_tests", "gtest_add_tests"}
COMPILES = {"kestrin_test", "add_executable", "add_library"}


# Three-valued logic for what a build does: True, False, or None when it cannot be told.
def both(a, b):
    if a is False or b is False:
        return False
    return True if a is True and b is True else None


def either(a, b):
    if a is True or b is True:
        return True
    return False if a is False and b is False else None


def negate(a):
    return None if a is None else not a


def release_run(tests_dir):
    text = (tests_dir / "CMakeLists.txt").read_text()
    m = re.search(r"set\(KESTRIN_RELEASE_RUN_TESTS([^)]*)\)", text)
    if not m:
        raise SystemExit("tests/CMakeLists.txt sets no KESTRIN_RELEASE_RUN_TESTS")
    return set(m.group(1).split())


def commands(text):
    """The commands of a CMake file: (name in lower case, argument text, line)."""
    out = []
    i, line, n = 0, 1, len(text)

    def skip_bracket(at):
        """The end of a bracket argument or comment ([[...]], [=[...]=]) that starts at `at`,
        or None when none starts there."""
        m = re.match(r"\[(=*)\[", text[at:])
        if not m:
            return None
        end = text.find("]" + m.group(1) + "]", at + m.end())
        return n if end < 0 else end + len(m.group(1)) + 2

    def skip_comment(at):
        end = skip_bracket(at + 1)
        if end is None:
            end = text.find("\n", at)
            end = n if end < 0 else end
        return end

    while i < n:
        c = text[i]
        if c == "#":
            end = skip_comment(i)
            line += text[i:end].count("\n")
            i = end
        elif c.isalpha() or c == "_":
            m = re.match(r"[A-Za-z_]\w*\s*\(", text[i:])
            if not m:
                i += 1
                continue
            name, start, depth = m.group(0).rstrip("( \t\n").lower(), line, 1
            line += m.group(0).count("\n")
            i += m.end()
            args = []
            while i < n and depth:
                c = text[i]
                end = None
                if c == '"':
                    end = i + 1
                    while end < n and text[end] != '"':
                        end += 2 if text[end] == "\\" else 1
                    end += 1
                elif c == "[":
                    end = skip_bracket(i)
                if end is not None:
                    args.append(text[i:end])
                    line += text[i:end].count("\n")
                    i = end
                    continue
                if c == "#":
                    end = skip_comment(i)
                    line += text[i:end].count("\n")
                    i = end
                    continue
                depth += c == "("
                depth -= c == ")"
                line += c == "\n"
                if depth:
                    args.append(c)
                i += 1
            out.append((name, "".join(args), start))
        else:
            line += c == "\n"
            i += 1
    return out


def condition(args, build):
    """What an if() or elseif() condition is in `build`."""
    words = re.findall(r"\(|\)|\"[^\"]*\"|[^\s()]+", args)
    pos = 0
    unary = {"DEFINED", "TARGET", "EXISTS", "COMMAND", "POLICY", "TEST", "IS_DIRECTORY",
             "IS_ABSOLUTE", "IS_SYMLINK"}
    binary = {"STREQUAL", "STRLESS", "STRGREATER", "EQUAL", "LESS", "GREATER", "LESS_EQUAL",
              "GREATER_EQUAL", "MATCHES", "IN_LIST", "VERSION_EQUAL", "VERSION_LESS",
              "VERSION_GREATER", "VERSION_LESS_EQUAL", "VERSION_GREATER_EQUAL", "IS_NEWER_THAN",
              "PATH_EQUAL", "STRLESS_EQUAL", "STRGREATER_EQUAL"}

    def peek():
        return words[pos] if pos < len(words) else None

    def take():
        nonlocal pos
        pos += 1
        return words[pos - 1]

    def atom():
        w = take()
        if w == "(":
            v = alternatives()
            if peek() == ")":
                take()
            return v
        if w.upper() in unary:
            if peek() is not None:
                take()
            return None
        if peek() is not None and peek().upper() in binary:
            take()
            if peek() is not None:
                take()
            return None
        name = w.strip('"')
        m = re.fullmatch(r"\$\{(\w+)\}|(\w+)", name)
        var = m and (m.group(1) or m.group(2))
        if var in BUILDS[build]:
            return BUILDS[build][var]
        if name.upper() in ("ON", "TRUE", "YES", "Y", "1"):
            return True
        if name.upper() in ("OFF", "FALSE", "NO", "N", "0", ""):
            return False
        return None

    def factor():
        if peek() is not None and peek().upper() == "NOT":
            take()
            return negate(factor())
        return atom()

    def terms():
        v = factor()
        while peek() is not None and peek().upper() == "AND":
            take()
            v = both(v, factor())
        return v

    def alternatives():
        v = terms()
        while peek() is not None and peek().upper() == "OR":
            take()
            v = either(v, terms())
        return v

    return alternatives() if words else None


def evaluate(text, build):
    """Each command of a CMake file with whether `build` runs it, and the lines where the
    sanitizer setting is used in a way this check cannot follow: outside a condition, or in one
    it cannot read."""
    out, other_uses = [], []
    frames = []  # per open if(): [whether the branch being read runs, whether an earlier one ran]
    alive = True  # False after a return() that runs
    for name, args, line in commands(text):
        outer = True
        for f in frames[:-1] if name in ("elseif", "else", "endif") else frames:
            outer = both(outer, f[0])
        if name == "if":
            c = condition(args, build)
            frames.append([c, c])
        elif name in ("elseif", "else") and frames:
            before = frames[-1][1]
            c = condition(args, build) if name == "elseif" else True
            frames[-1][0] = both(negate(before), c)
            frames[-1][1] = either(before, c)
        elif name == "endif" and frames:
            frames.pop()
        else:
            runs = both(alive, outer)
            out.append((name, args, line, runs))
            if name == "return":
                alive = both(alive, negate(runs))
            elif "KESTRIN_SANITIZE" in args:
                other_uses.append(line)
        if name in ("if", "elseif") and "KESTRIN_SANITIZE" in args and c is None:
            other_uses.append(line)
    return out, other_uses


def sanitizer_parts(path):
    """Lines of `path` with an assertion inside a conditional on a sanitizer, with the builds
    that compile it: {RELEASE}, {SANITIZED}, or None when the condition cannot be read (both
    parts then count as compiled by one build alone)."""
    found = []
    # Per open conditional: None when it does not test a sanitizer; otherwise the builds that
    # compile the part being read ("unknown" when the condition cannot be read).
    stack, first = [], []
    for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        d = DIRECTIVE.match(line)
        if d:
            kind, expr = d.group(1), d.group(2)
            if kind in ("if", "ifdef", "ifndef"):
                part = first_part(kind, expr) if SANITIZER.search(expr) else None
                stack.append(part)
                first.append(part)
            elif kind in ("elif", "else") and stack:
                if stack[-1] is not None:
                    stack[-1] = {"unknown": "unknown", RELEASE: SANITIZED,
                                 SANITIZED: RELEASE}[first[-1]]
                elif kind == "elif" and SANITIZER.search(expr):
                    stack[-1] = first[-1] = "unknown"
            elif kind == "endif" and stack:
                stack.pop()
                first.pop()
            continue
        parts = [p for p in stack if p is not None]
        if parts and ASSERTION.search(line):
            found.append((n, None if "unknown" in parts else set(parts)))
    return found


def first_part(kind, expr):
    """The build that compiles the first part of a conditional on a sanitizer, or "unknown" when
    its expression is not a plain test of one sanitizer macro."""
    e = expr.strip()
    if kind == "ifdef":
        return SANITIZED
    if kind == "ifndef":
        return RELEASE
    if re.fullmatch(r"defined\s*\(?\s*\w+\s*\)?|__has_feature\s*\(\s*\w+\s*\)", e):
        return SANITIZED
    if re.fullmatch(r"!\s*(defined\s*\(?\s*\w+\s*\)?|__has_feature\s*\(\s*\w+\s*\))", e):
        return RELEASE
    return "unknown"


def folders(tests_dir, release):
    """Every test folder with a CMakeLists.txt: {folder: {build: whether it runs there}}."""
    reach = {}

    def visit(folder, runs):
        reach[folder] = runs
        text = (folder / "CMakeLists.txt").read_text()
        per_build = {b: evaluate(text, b)[0] for b in BUILDS}
        for i, (name, args, _, _) in enumerate(per_build[RELEASE]):
            if name != "add_subdirectory" or not args.split():
                continue
            child = (folder / args.split()[0].strip('"')).resolve()
            if (child / "CMakeLists.txt").exists():
                visit(child, {b: both(runs[b], per_build[b][i][3]) for b in BUILDS})

    for cmake in sorted(tests_dir.glob("*/CMakeLists.txt")):
        visit(cmake.parent, {RELEASE: cmake.parent.name in release, SANITIZED: True})
    return reach


def owner(path, reach):
    """The folder whose CMakeLists.txt governs `path`: the nearest one above it."""
    for parent in path.parents:
        if parent in reach:
            return parent
    return None


def main():
    tests_dir = pathlib.Path(sys.argv[1]).resolve()
    release = release_run(tests_dir)
    reach = folders(tests_dir, release)
    problems = []
    compiles = {}
    for folder, runs in reach.items():
        cmake = folder / "CMakeLists.txt"
        where = cmake.relative_to(tests_dir)
        text = cmake.read_text()
        evaluated = {b: evaluate(text, b) for b in BUILDS}
        compiles[folder] = {b: False for b in BUILDS}
        for i, (name, _, line, _) in enumerate(evaluated[RELEASE][0]):
            builds = [b for b in BUILDS
                      if runs[b] is not False and evaluated[b][0][i][3] is not False]
            if name in COMPILES:
                for b in builds:
                    compiles[folder][b] = True
            if name in TESTS and not builds:
                problems.append(f"{where}:{line}: a test that only a build which does not run "
                                "this folder adds")
        if any(r is False for r in runs.values()):
            for line in sorted(set(evaluated[RELEASE][1])):
                problems.append(f"{where}:{line}: the sanitizer setting used in a folder that "
                                f"the {' and '.join(b for b in BUILDS if runs[b] is False)} "
                                "build does not run")
    for src in sorted(tests_dir.rglob("*")):
        folder = owner(src, reach)
        if src.suffix not in SOURCES or folder is None or not any(compiles[folder].values()):
            continue
        for n, builds in sanitizer_parts(src):
            for b in [b for b in (builds or BUILDS) if not compiles[folder][b]]:
                other = SANITIZED if b == RELEASE else RELEASE
                problems.append(f"{src.relative_to(tests_dir)}:{n}: an assertion only "
                                f"{'an unsanitized' if b == RELEASE else 'a sanitized'} build "
                                f"compiles, in a folder only the {other} build runs")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} checks that CI never makes: make them in the build that runs "
              "their folder too, or run the folder in the build that makes them "
              "(KESTRIN_RELEASE_RUN_TESTS, or no early return under KESTRIN_SANITIZE)")
        return 1
    print(f"every check runs in CI ({len(reach)} test folders, {len(release)} of them in the "
          "release run)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

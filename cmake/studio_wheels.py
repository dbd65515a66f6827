"""Wheels of the studio's own Python distributions (python/*/), and their pytest runs.

  build SRC OUT STAMP --uv UV --python PY --work DIR
      Builds the wheel of the distribution in SRC with `uv build` and puts it into the find-links
      folder OUT under a version with a local label naming its content (3.0.1 -> 3.0.1+h<hash>).
      uv keeps unpacked wheels in a cache shared by every checkout on the machine, keyed by name
      and version: without the label a changed package would be installed from that cache as it
      was. Requirements without a local label (==, ~=, >=) still match the labelled version.
      Older wheels of the same distribution leave OUT; STAMP receives the wheel's file name.
  prune OUT STAMP...
      Removes every wheel from OUT that none of the stamps names.
  copy SOURCE OUT STAMP...
      Copies the wheels the stamps name from the find-links folder SOURCE into OUT.
  pytest TESTS [STAMP] --uv UV --python PY [--find-links OUT] --work DIR
      Runs pytest (from the package index) on TESTS in a throwaway environment that has the
      built wheel installed, so the tests see what is shipped. TESTS/requirements.txt, when
      present, and the `test` dependency group of the distribution's pyproject.toml add what
      the tests need beyond the package. Without STAMP no wheel is installed: tests of the
      backend from Python clients.

uv's cache is $KESTRIN_UV_CACHE, else ~/.cache/kestrin-uv.
"""

import argparse
import base64
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tomllib
import zipfile

FIXED_TIME = (2020, 1, 1, 0, 0, 0)
# Left out of the copy that is built: tests and what running them leaves behind.
IGNORED = shutil.ignore_patterns(
    "tests", "__pycache__", "*.pyc", ".pytest_cache", ".venv", "dist", "build", "*.egg-info"
)


def uv_cache():
    configured = os.environ.get("KESTRIN_UV_CACHE")
    if configured:
        return configured
    return str(pathlib.Path.home() / ".cache" / "kestrin-uv")


def uv_env():
    env = dict(os.environ)
    # The machine's interpreter only: uv must never fetch one.
    env["UV_PYTHON_DOWNLOADS"] = "never"
    return env


def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def wheel_distribution(filename):
    return normalized(filename.split("-", 1)[0])


def record_digest(data):
    raw = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def relabel(wheel, out_dir):
    """Writes `wheel` into out_dir with its version labelled by its content; returns the name."""
    with zipfile.ZipFile(wheel) as zf:
        entries = [(info, zf.read(info)) for info in zf.infolist() if not info.is_dir()]
    info_dir = next(
        info.filename.split("/", 1)[0]
        for info, _ in entries
        if re.fullmatch(r"[^/]+\.dist-info/METADATA", info.filename)
    )
    stem = info_dir[: -len(".dist-info")]
    dist, version = stem.rsplit("-", 1)
    content = hashlib.sha256()
    for info, data in sorted(entries, key=lambda e: e[0].filename):
        if info.filename != f"{info_dir}/RECORD":
            content.update(info.filename.encode() + b"\0" + data + b"\0")
    label = "h" + content.hexdigest()[:12]
    labelled = f"{version}.{label}" if "+" in version else f"{version}+{label}"
    new_stem = f"{dist}-{labelled}"

    files = {}
    for info, data in entries:
        name = info.filename
        top, _, rest = name.partition("/")
        if top in (info_dir, f"{stem}.data"):
            name = top.replace(stem, new_stem, 1) + "/" + rest
        if name == f"{new_stem}.dist-info/METADATA":
            data = re.sub(
                rb"^Version: .*$", f"Version: {labelled}".encode(), data, count=1, flags=re.M
            )
        if name != f"{new_stem}.dist-info/RECORD":
            files[name] = (data, info.external_attr)
    record = "".join(f"{n},{record_digest(d)},{len(d)}\n" for n, (d, _) in files.items())
    record += f"{new_stem}.dist-info/RECORD,,\n"
    files[f"{new_stem}.dist-info/RECORD"] = (record.encode(), 0o644 << 16)

    tags = wheel.name[len(stem) + 1 :]
    target = out_dir / f"{new_stem}-{tags}"
    partial = target.with_name(target.name + ".part")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, (data, attr) in files.items():
            entry = zipfile.ZipInfo(name, FIXED_TIME)
            entry.external_attr = attr or (0o644 << 16)
            zf.writestr(entry, data)
    for old in out_dir.glob("*.whl"):
        if old.name != target.name and wheel_distribution(old.name) == normalized(dist):
            old.unlink()
    os.replace(partial, target)
    return target.name


def run_uv(uv, args, program=()):
    """Runs uv (with the program for `uv run`); when it fails for want of the package index,
    again from its cache alone. Returns the options that made it work."""
    done = subprocess.run([uv, *args, *program], env=uv_env(), capture_output=True, text=True)
    if done.returncode == 0:
        return []
    offline = subprocess.run(
        [uv, *args, "--offline", *program], env=uv_env(), capture_output=True, text=True
    )
    if offline.returncode == 0:
        return ["--offline"]
    sys.stderr.write(done.stdout + done.stderr)
    raise SystemExit(done.returncode)


def build(args):
    src, out_dir, work = pathlib.Path(args.src), pathlib.Path(args.out), pathlib.Path(args.work)
    out_dir.mkdir(parents=True, exist_ok=True)
    # Built from a copy, so that no build back end writes into the source tree.
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(src, work / "src", ignore=IGNORED)
    run_uv(
        args.uv,
        [
            "build", "--wheel", "--no-config", "--quiet",
            "--python", args.python, "--cache-dir", uv_cache(),
            "--out-dir", str(work / "dist"), str(work / "src"),
        ],
    )
    wheels = list((work / "dist").glob("*.whl"))
    if len(wheels) != 1:
        raise SystemExit(f"{src}: expected one wheel, uv built {len(wheels)}")
    name = relabel(wheels[0], out_dir)
    pathlib.Path(args.stamp).write_text(name + "\n")


def stamped(stamps):
    return [pathlib.Path(s).read_text().strip() for s in stamps]


def prune(args):
    keep = set(stamped(args.stamps))
    for wheel in pathlib.Path(args.out).glob("*.whl"):
        if wheel.name not in keep:
            wheel.unlink()


def copy(args):
    out_dir = pathlib.Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    for name in stamped(args.stamps):
        shutil.copy2(pathlib.Path(args.source) / name, out_dir / name)


def pytest(args):
    tests = pathlib.Path(args.tests)
    work = pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    command = [
        args.uv, "run", "--no-project", "--no-config", "--quiet",
        "--python", args.python, "--cache-dir", uv_cache(), "--with", "pytest",
    ]
    if args.stamp:
        wheel = pathlib.Path(args.find_links) / stamped([args.stamp])[0]
        command += ["--find-links", args.find_links, "--with", str(wheel)]
    if (tests / "requirements.txt").is_file():
        command += ["--with-requirements", str(tests / "requirements.txt")]
    pyproject = tests.parent / "pyproject.toml"
    if pyproject.is_file():
        with open(pyproject, "rb") as f:
            groups = tomllib.load(f).get("dependency-groups", {})
        for requirement in groups.get("test", []):
            command += ["--with", requirement]
    # The environment first, so that a machine without the index can still run from the cache
    # and a failing test is not mistaken for a failing resolution.
    command += run_uv(args.uv, command[1:], ["--", "python", "-c", ""])
    command += ["--", "python", "-m", "pytest", "-p", "no:cacheprovider", "-q", str(tests)]
    env = uv_env()
    # Nothing of the run lands in the source tree.
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    raise SystemExit(subprocess.run(command, cwd=work, env=env).returncode)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("build")
    p.add_argument("src")
    p.add_argument("out")
    p.add_argument("stamp")
    p.add_argument("--uv", required=True)
    p.add_argument("--python", required=True)
    p.add_argument("--work", required=True)
    p.set_defaults(run=build)
    p = sub.add_parser("prune")
    p.add_argument("out")
    p.add_argument("stamps", nargs="*")
    p.set_defaults(run=prune)
    p = sub.add_parser("copy")
    p.add_argument("source")
    p.add_argument("out")
    p.add_argument("stamps", nargs="*")
    p.set_defaults(run=copy)
    p = sub.add_parser("pytest")
    p.add_argument("tests")
    p.add_argument("stamp", nargs="?")
    p.add_argument("--uv", required=True)
    p.add_argument("--python", required=True)
    p.add_argument("--find-links")
    p.add_argument("--work", required=True)
    p.set_defaults(run=pytest)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()

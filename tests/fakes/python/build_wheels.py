"""Builds the fake wheels of the studio's own packages into a find-links folder.

The studio's app framework, its embedding package, the plotting library and the image exporter
are not on the public package index. Where the real package is not built yet, tests install
these small stand-ins instead: each does only what the tests need (the plotting library renders
an empty figure to PNG through the exporter).

Usage: build_wheels.py OUT_DIR [--skip-present]
  --skip-present: no stand-in for a distribution that OUT_DIR already has a wheel of.
"""

import base64
import hashlib
import pathlib
import re
import sys
import zipfile

HERE = pathlib.Path(__file__).resolve().parent

# distribution name, version, source folder, requirements
PACKAGES = [
    ("pictrel", "1.0.0", "pictrel", []),
    ("vexora", "6.5.0", "vexora", ["pictrel"]),
]

FIXED_TIME = (2020, 1, 1, 0, 0, 0)


def digest(data):
    raw = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def build(out_dir, dist, version, folder, requires):
    files = {}
    for path in sorted((HERE / folder).rglob("*.py")):
        files[path.relative_to(HERE / folder).as_posix()] = path.read_bytes()
    # uv keeps unpacked wheels in a cache shared by every checkout on the machine, keyed by name
    # and version: a local label naming the sources makes every change of a stand-in a new
    # version, so no test ever installs an older stand-in of the same name. Requirements without
    # a local label (==, ~=, >=) still match it.
    sources = hashlib.sha256()
    for name, data in files.items():
        sources.update(name.encode() + b"\0" + data + b"\0")
    version = f"{version}+t{sources.hexdigest()[:12]}"
    info = f"{dist}-{version}.dist-info"
    metadata = [
        "Metadata-Version: 2.1",
        f"Name: {dist.replace('_', '-')}",
        f"Version: {version}",
        "Summary: Test stand-in of a studio package",
    ] + [f"Requires-Dist: {r}" for r in requires]
    files[f"{info}/METADATA"] = ("\n".join(metadata) + "\n").encode()
    files[f"{info}/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: kestrin-test-fakes\nRoot-Is-Purelib: true\n"
        "Tag: py3-none-any\n"
    ).encode()
    record = "".join(f"{name},{digest(data)},{len(data)}\n" for name, data in files.items())
    record += f"{info}/RECORD,,\n"
    files[f"{info}/RECORD"] = record.encode()
    wheel = out_dir / f"{dist}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in files.items():
            entry = zipfile.ZipInfo(name, FIXED_TIME)
            entry.external_attr = 0o644 << 16
            zf.writestr(entry, data)


def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def main():
    out_dir = pathlib.Path(sys.argv[1])
    out_dir.mkdir(parents=True, exist_ok=True)
    present = set()
    if "--skip-present" in sys.argv[2:]:
        present = {normalized(w.name.split("-", 1)[0]) for w in out_dir.glob("*.whl")}
    for package in PACKAGES:
        if normalized(package[0]) not in present:
            build(out_dir, *package)


if __name__ == "__main__":
    main()

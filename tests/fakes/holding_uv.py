#!@KESTRIN_SYSTEM_PYTHON@
"""The real uv, held at a known point for tests of work cut short.

Every call runs the pinned uv with the same arguments, unless hold.json beside this program
names it: {"subcommand": "sync", "directory": <a text the --directory folder contains>,
"after": <how many such calls go through first, 0 when absent>, "cut": {<metadata folder
prefix>: <import folder or file>, ...}, "held": <path>}. Such a call
runs uv to its end, then leaves the environment as a kill in the middle of uv's install leaves
it: every second file that the RECORD of each named package lists below the given folder (or
the given file itself) is removed, and the metadata stays. Then it writes "held" and waits
until it is killed. With "release": <path> in place of "cut", the call is held before uv starts
instead: it writes "held", waits until that path exists, then runs uv. A call is held once:
hold.json is removed when it is taken. Every call's arguments are appended to calls.jsonl beside
this program, one JSON list a line.
"""

import csv
import json
import os
import pathlib
import subprocess
import sys
import time

REAL_UV = "@KESTRIN_UV@"

here = pathlib.Path(sys.argv[0]).resolve().parent
args = sys.argv[1:]
with (here / "calls.jsonl").open("a") as log:
    log.write(json.dumps(args) + "\n")
hold_file = here / "hold.json"
hold = json.loads(hold_file.read_text()) if hold_file.exists() else None
folder = args[args.index("--directory") + 1] if "--directory" in args else ""
if (
    hold is None
    or not args
    or args[0] != hold["subcommand"]
    or hold["directory"] not in folder
):
    os.execv(REAL_UV, [REAL_UV] + args)
if hold.get("after", 0) > 0:
    hold["after"] -= 1
    hold_file.write_text(json.dumps(hold))
    os.execv(REAL_UV, [REAL_UV] + args)

hold_file.unlink()
if "release" in hold:
    pathlib.Path(hold["held"]).write_text("held\n")
    while not os.path.exists(hold["release"]):
        time.sleep(0.05)
    os.execv(REAL_UV, [REAL_UV] + args)
done = subprocess.run([REAL_UV] + args)
if done.returncode != 0:
    sys.exit(done.returncode)
for site in pathlib.Path(folder, ".venv", "lib").glob("python*/site-packages"):
    for prefix, part in hold["cut"].items():
        for record in site.glob(prefix + "-*.dist-info/RECORD"):
            with record.open(newline="") as f:
                listed = [row[0] for row in csv.reader(f) if row]
            below = [p for p in listed if p == part or p.startswith(part + "/")]
            for path in below[::2]:
                (site / path).unlink(missing_ok=True)
pathlib.Path(hold["held"]).write_text("held\n")
while True:
    time.sleep(1)

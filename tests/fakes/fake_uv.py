#!@KESTRIN_SYSTEM_PYTHON@
"""A recording stand-in for uv.

Each call appends one JSON line to calls.jsonl beside the program it is started as: its
arguments and its whole environment. plan.json beside it, when present, is a list of answers,
one per call in order (later calls succeed): {"exit": code, "stdout": text, "stderr": text,
"sleep": seconds, "wait_for": path, "touch": path}; "wait_for" holds the call until that file
exists (at most a minute), for tests that need a uv run to last exactly as long as they say;
"touch" makes an empty file there before the call ends, as an install that got under way does. plan.json may
instead map a text to such a list, for the calls one of whose arguments contains that text, in
the order of those calls (other calls succeed): for a test that holds the one call it is about
whatever other calls come first. A successful "venv" makes <--directory>/.venv; a successful
"sync" writes <--directory>/uv.lock from "lock" when the answer has one.
"""

import json
import os
import pathlib
import sys
import time

here = pathlib.Path(sys.argv[0]).resolve().parent
calls = here / "calls.jsonl"
earlier = [json.loads(line)["argv"] for line in calls.open()] if calls.exists() else []
with calls.open("a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "env": dict(os.environ)}) + "\n")

plan_file = here / "plan.json"
plan = json.loads(plan_file.read_text()) if plan_file.exists() else []


def carries(argv, text):
    return any(text in a for a in argv)


if isinstance(plan, dict):
    answers, number = [], 0
    for text, listed in plan.items():
        if carries(sys.argv[1:], text):
            answers = listed
            number = sum(1 for argv in earlier if carries(argv, text))
            break
else:
    answers, number = plan, len(earlier)
answer = answers[number] if number < len(answers) else {}

time.sleep(answer.get("sleep", 0))
if "wait_for" in answer:
    deadline = time.monotonic() + 60
    while not os.path.exists(answer["wait_for"]) and time.monotonic() < deadline:
        time.sleep(0.02)
if "touch" in answer:
    pathlib.Path(answer["touch"]).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(answer["touch"]).touch()
sys.stdout.write(answer.get("stdout", ""))
sys.stderr.write(answer.get("stderr", ""))
code = answer.get("exit", 0)
if code == 0 and "--directory" in sys.argv:
    folder = pathlib.Path(sys.argv[sys.argv.index("--directory") + 1])
    if sys.argv[1] == "venv":
        (folder / ".venv").mkdir(parents=True, exist_ok=True)
    if sys.argv[1] == "sync" and "lock" in answer:
        (folder / "uv.lock").write_text(answer["lock"])
sys.exit(code)

#!/usr/bin/env bash
# The steps route of a long session against the real kestrind on a fresh data folder: one session
# of 2,000 stored steps (about 20 MB of answer), seeded into the global database.
#  1. resident memory (VmRSS of the kestrind process) at rest, right after ten answers in a row,
#     and SETTLE seconds (default 60) later (target: under 60 MB then);
#  2. the same after ten answers on each of four connections at once, and SETTLE seconds later;
#  3. the route under wrk (2 threads, 4 keep-alive connections) against nginx serving the same
#     answer bytes as a static file in the same run, with as many worker processes as kestrind
#     has I/O threads, and the ratio of the two rates (target: kestrind's time per answer at most
#     3x nginx's); then kestrind's resident memory SETTLE seconds after the load;
#  4. one answer at a time on one connection (wrk -t1 -c1), kestrind against nginx, and the ratio
#     of the two medians (target: kestrind's at most 2x nginx's).
# STEPS (default 2000) sets the session's length; the servers run on SERVER_CPUS and wrk on
# LOAD_CPUS (default: none pinned).
# nginx comes with scripts/install-deps.sh --tests; the script installs it itself when it is missing.
# Usage: bench/steps_route.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
KESTRIND="$BUILD_DIR/bin/kestrind"
DURATION=${DURATION:-10s}
SETTLE=${SETTLE:-60}
# kestrind's default number of network I/O threads (ServerSettings::io_threads).
IO_THREADS=${IO_THREADS:-2}
STEPS=${STEPS:-2000}
SERVER_CPUS=${SERVER_CPUS:-}
LOAD_CPUS=${LOAD_CPUS:-}
server_pin=()
load_pin=()
[ -n "$SERVER_CPUS" ] && server_pin=(taskset -c "$SERVER_CPUS")
[ -n "$LOAD_CPUS" ] && load_pin=(taskset -c "$LOAD_CPUS")
NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
source bench/nginx.sh
source bench/wrk_load.sh
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh --tests)"; exit 1; }
[ -x "$KESTRIND" ] || { echo "$KESTRIND not built"; exit 1; }
if [ ! -x "$NGINX" ]; then
  echo "installing nginx"
  apt-get install -y nginx >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y nginx >/dev/null; }
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
fi

open_bench_work

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status"; }

# The output file exists before the background start opens it: the wait below reads it at once,
# and a read of a missing file would end the script.
: >"$work/out"
KESTRIN_LOG=warn "${server_pin[@]}" "$KESTRIND" --app-data "$work/app" --http-port 0 --install-kind fresh \
  >"$work/out" 2>"$work/err" &
pid=$!
port=""
for _ in $(seq 1 5000); do
  port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/out")
  if [ -n "$port" ] && curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1; then break; fi
  port=""
  sleep 0.002
done
[ -n "$port" ] || { echo "kestrind did not answer"; cat "$work/err"; exit 1; }

# Steps as the backend stores them (compact, keys in ascending order), of three kinds, each with
# a text of 10,000 characters holding line breaks and quotes to escape.
python3 - "$work/app/databases/vexora_studio.db" "$STEPS" <<'PY'
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
now = "2026-01-01 10:00:00"
db.execute("INSERT INTO research_projects (id, name, created_at, updated_at) VALUES (?,?,?,?)",
           ("p1", "Bench", now, now))
db.execute("INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id)"
           " VALUES (?,?,?,?,?,?)", ("s1", "Analyse the data", "done", now, now, "p1"))
line = ("x" * 60 + " ") * 1 + "y" * 18 + "\n"
text = (line * 126)[:9990] + '"quoted"'
def content(i):
    if i % 3 == 0:
        c = {"content_type": "assistant", "hidden": False, "premature_done": False,
             "parsed": [{"text": "plan", "type": "thinking"}], "text": text}
    elif i % 3 == 1:
        c = {"code": "print(1)", "content_type": "result_execute_python", "exit_code": 0,
             "filename": "a.py", "notes": [{"text": "n", "type": "finding"}],
             "output": {"stdout": text}, "status": "success", "version": 1}
    else:
        c = {"content_type": "human", "hidden": False, "skill_expansions": [], "source": "typed",
             "text": text, "uploaded_files": ["a.csv"]}
    return json.dumps(c, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
kinds = ["assistant", "result", "human"]
db.executemany("INSERT INTO research_steps VALUES (?,?,?,?,?,?)",
               [("s1-%d" % i, "s1", i, kinds[i % 3], content(i), now)
                for i in range(int(sys.argv[2]))])
db.commit()
PY

url="http://127.0.0.1:$port/api/research-sessions/s1/steps"
mkdir -p "$work/static/api/research-sessions/s1"
curl -fs -o "$work/static/api/research-sessions/s1/steps" "$url"
# nginx's workers run as an unprivileged user: the answer must be readable to them.
chmod a+rx "$work" && chmod -R a+rX "$work/static"
size=$(stat -c %s "$work/static/api/research-sessions/s1/steps")
echo "answer: $size bytes"

echo "== resident memory of kestrind"
echo "at rest after seeding: $(rss_mb) MB"
for _ in $(seq 1 10); do curl -fs -o /dev/null "$url"; done
echo "right after ten answers: $(rss_mb) MB"
sleep "$SETTLE"
echo "${SETTLE} s after ten answers: $(rss_mb) MB (target < 60 MB)"
clients=()
for _ in 1 2 3 4; do
  curl -fs -o /dev/null -o /dev/null -o /dev/null -o /dev/null -o /dev/null -o /dev/null \
    -o /dev/null -o /dev/null -o /dev/null -o /dev/null $(printf "$url %.0s" $(seq 1 10)) &
  clients+=($!)
done
# Each client's own status: one that failed fails the run.
for c in "${clients[@]}"; do wait "$c"; done
echo "right after ten answers on each of four connections: $(rss_mb) MB"
sleep "$SETTLE"
echo "${SETTLE} s after them: $(rss_mb) MB"

# Requests/s of one wrk run, printed in full, as a plain number in $work/rate; an answer other
# than 200 fails the run (bench/wrk_load.sh).
load() { wrk_load "${load_pin[@]}" wrk -t2 -c4 -d"$DURATION" --latency "$1"; }
# One answer at a time on one connection; its median, in milliseconds, in $work/p50.
one_at_a_time() {
  wrk_load "${load_pin[@]}" wrk -t1 -c1 -d"$DURATION" --latency "$1"
  python3 - "$work/wrk" >"$work/p50" <<'PY'
import re, sys
m = re.search(r"^\s*50%\s+([0-9.]+)(us|ms|s)\s*$", open(sys.argv[1]).read(), re.M)
value, unit = float(m.group(1)), m.group(2)
print(value / 1000 if unit == "us" else value * 1000 if unit == "s" else value)
PY
}

echo "== kestrind, one answer at a time"
one_at_a_time "$url"
kestrind_p50=$(cat "$work/p50")
echo "== kestrind"
load "$url"
kestrind_rate=$(cat "$work/rate")
echo "right after the load: $(rss_mb) MB"
sleep "$SETTLE"
echo "${SETTLE} s after the load: $(rss_mb) MB"

start_nginx "$work" "$IO_THREADS" "    root $work/static;
    location / {
      default_type application/json;
      add_header access-control-allow-credentials true;
      add_header vary \"origin, access-control-request-method, access-control-request-headers\";
    }" /api/research-sessions/s1/steps
if [ -n "$SERVER_CPUS" ]; then
  for p in "$nginx_pid" $(pgrep -P "$nginx_pid"); do taskset -cp "$SERVER_CPUS" "$p" >/dev/null; done
fi
nginx_url="http://127.0.0.1:$nginx_port/api/research-sessions/s1/steps"
echo "== nginx ($IO_THREADS worker processes, the same bytes as a static file)"
load "$nginx_url"
nginx_rate=$(cat "$work/rate")
echo "== nginx, one answer at a time"
one_at_a_time "$nginx_url"
nginx_p50=$(cat "$work/p50")
python3 -c "import sys; k, n = float(sys.argv[1]), float(sys.argv[2]); \
print(f'one at a time: kestrind p50 {k:.1f} ms, nginx p50 {n:.1f} ms: kestrind takes {k / n:.2f}x nginx\'s time (target <= 2)')" \
  "$kestrind_p50" "$nginx_p50"
python3 -c "import sys; k, n = float(sys.argv[1]), float(sys.argv[2]); \
print(f'kestrind {k:.1f} answers/s, nginx {n:.1f} answers/s: kestrind takes {n / k:.2f}x nginx\'s time per answer (target <= 3)')" \
  "$kestrind_rate" "$nginx_rate"

#!/usr/bin/env bash
# GET /api/settings under load, against the real kestrind on a fresh data folder: kestrind pinned
# to two cores, wrk (2 threads, 64 keep-alive connections) on two others. Target: at least
# 10,000 requests/s. The first request creates the settings row; the load reads it.
# An answer other than 200 fails the run (bench/wrk_load.sh).
# Usage: bench/settings_http.sh [BUILD_DIR]   (default: build)
# SERVER_CPUS and LOAD_CPUS choose the cores (defaults 0,1 and 2,3); KESTRIND another program to
# load than BUILD_DIR's kestrind.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
KESTRIND=${KESTRIND:-$BUILD_DIR/bin/kestrind}
source bench/wrk_load.sh
DURATION=${DURATION:-10s}
SERVER_CPUS=${SERVER_CPUS:-0,1}
LOAD_CPUS=${LOAD_CPUS:-2,3}
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh --tests)"; exit 1; }
command -v taskset >/dev/null || { echo "taskset is not installed"; exit 1; }
[ -x "$KESTRIND" ] || { echo "$KESTRIND not built"; exit 1; }

work=$(mktemp -d /tmp/kestrin-bench-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The output file exists before the background start opens it: the wait below reads it at once,
# and a read of a missing file would end the script.
: >"$work/out"
KESTRIN_LOG=warn taskset -c "$SERVER_CPUS" "$KESTRIND" --app-data "$work/app" --http-port 0 \
  --install-kind fresh >"$work/out" 2>"$work/err" &
pid=$!
port=""
for _ in $(seq 1 2000); do
  port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/out")
  if [ -n "$port" ] && curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1; then break; fi
  port=""
  sleep 0.005
done
[ -n "$port" ] || { echo "kestrind did not answer"; cat "$work/err"; exit 1; }
first=$(curl -fsS "http://127.0.0.1:$port/api/settings") || {
  echo "the first GET /api/settings failed"
  exit 1
}
echo "first answer: $first"

wrk_load taskset -c "$LOAD_CPUS" wrk -t2 -c64 -d"$DURATION" --latency \
  "http://127.0.0.1:$port/api/settings"
rate=$(cat "$work/rate")
python3 -c "import sys; r = float(sys.argv[1]); \
print(f'GET /api/settings: {r:.0f} requests/s on cores {sys.argv[2]} (target >= 10000)')" \
  "$rate" "$SERVER_CPUS"

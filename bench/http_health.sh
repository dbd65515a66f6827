#!/usr/bin/env bash
# Load figures for the backend's HTTP front, against the real kestrind on a fresh data folder:
#  1. time from process start until /health answers (target: under 300 ms);
#  2. /health under wrk, 2 threads, 64 keep-alive connections (targets: >= 20,000 requests/s,
#     p99 under 5 ms).
# Usage: bench/http_health.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
KESTRIND="$BUILD_DIR/bin/kestrind"
DURATION=${DURATION:-10s}
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)"; exit 1; }
[ -x "$KESTRIND" ] || { echo "$KESTRIND not built"; exit 1; }

work=$(mktemp -d /tmp/kestrin-bench-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_ns=$(date +%s%N)
KESTRIN_LOG=warn "$KESTRIND" --app-data "$work/app" --http-port 0 --install-kind fresh \
  >"$work/out" 2>"$work/err" &
pid=$!
port=""
for _ in $(seq 1 2000); do
  port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/out")
  if [ -n "$port" ] && curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1; then break; fi
  port=""
  sleep 0.001
done
end_ns=$(date +%s%N)
[ -n "$port" ] || { echo "kestrind did not answer"; cat "$work/err"; exit 1; }
echo "first /health answer after start: $(( (end_ns - start_ns) / 1000000 )) ms"

wrk -t2 -c64 -d"$DURATION" --latency "http://127.0.0.1:$port/health"

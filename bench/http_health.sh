#!/usr/bin/env bash
# Load figures for the backend's HTTP front, against the real kestrind on a fresh data folder:
#  1. time from process start until /health answers (target: under 300 ms);
#  2. /health under wrk, 2 threads, 64 keep-alive connections (targets: >= 20,000 requests/s,
#     p99 under 5 ms);
#  3. the same load against nginx serving the same /health bytes and headers in the same run,
#     with as many worker processes as kestrind has I/O threads, and the ratio of the two rates
#     (target: kestrind >= 0.5 x nginx). Skipped when nginx is not installed.
# An answer other than 200 fails the run (bench/wrk_load.sh).
# Usage: bench/http_health.sh [BUILD_DIR]   (default: build); KESTRIND names another program to
# load than BUILD_DIR's kestrind.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
KESTRIND=${KESTRIND:-$BUILD_DIR/bin/kestrind}
DURATION=${DURATION:-10s}
# kestrind's default number of network I/O threads (ServerSettings::io_threads).
IO_THREADS=${IO_THREADS:-2}
NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
source bench/nginx.sh
source bench/wrk_load.sh
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh --tests)"; exit 1; }
[ -x "$KESTRIND" ] || { echo "$KESTRIND not built"; exit 1; }

open_bench_work

# Requests/s of one wrk run, printed in full, as a plain number in $work/rate.
load() { wrk_load wrk -t2 -c64 -d"$DURATION" --latency "$1"; }

# The output file exists before the background start opens it: the wait below reads it at once,
# and a read of a missing file would end the script.
: >"$work/out"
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

echo "== kestrind"
load "http://127.0.0.1:$port/health"
kestrind_rate=$(cat "$work/rate")
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=""

if [ ! -x "$NGINX" ]; then
  echo "nginx is not installed: no comparison"
  exit 0
fi
# The same answer kestrind gives, body and headers, from a fixed location.
start_nginx "$work" "$IO_THREADS" "    location = /health {
      default_type application/json;
      add_header access-control-allow-credentials true;
      add_header vary \"origin, access-control-request-method, access-control-request-headers\";
      return 200 '{\"service\":\"kestrin-http\",\"status\":\"ok\"}';
    }" /health
echo "== nginx ($IO_THREADS worker processes)"
load "http://127.0.0.1:$nginx_port/health"
nginx_rate=$(cat "$work/rate")
python3 -c "import sys; k, n = float(sys.argv[1]), float(sys.argv[2]); \
print(f'kestrind {k:.0f} req/s, nginx {n:.0f} req/s: ratio {k / n:.2f} (target >= 0.50)')" \
  "$kestrind_rate" "$nginx_rate"

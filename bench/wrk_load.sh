# Sourced by the HTTP benchmarks: wrk_load COMMAND... runs a wrk command line (wrk itself, or wrk
# under taskset), printed in full, and writes its requests per second as a plain number to
# $work/rate. A load that went wrong ends the script with status 1: wrk failed, an answer was not
# 2xx or 3xx (wrk counts these and still exits 0), a connection was refused or cut or a request
# timed out, or nothing was answered. Uses $work.
wrk_load() {
  if ! "$@" | tee "$work/wrk"; then
    echo "the load failed: $*"
    exit 1
  fi
  local bad
  bad=$(sed -n 's/^ *Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' "$work/wrk")
  if [ -n "$bad" ] && [ "$bad" != 0 ]; then
    echo "the load failed: $bad answers were not 2xx or 3xx"
    exit 1
  fi
  if grep -q '^ *Socket errors:' "$work/wrk"; then
    echo "the load failed: $(sed -n 's/^ *Socket errors: *//p' "$work/wrk")"
    exit 1
  fi
  local answered
  answered=$(sed -n 's/^ *\([0-9]*\) requests in .*/\1/p' "$work/wrk")
  if [ -z "$answered" ] || [ "$answered" = 0 ]; then
    echo "the load failed: nothing was answered"
    exit 1
  fi
  sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$work/wrk" >"$work/rate"
}

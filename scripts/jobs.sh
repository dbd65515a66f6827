# Sourced by the test scripts: each long step runs as a job of its own, a process group of the
# script's session, that ends with the script. A script stopped by a signal (SIGTERM, Ctrl-C)
# or failing at one step leaves none of its steps running; tools that end only themselves on a
# signal, ctest among them, would otherwise leave what they started behind.
running_jobs=()
end_jobs() {
  local job
  for job in "${running_jobs[@]}"; do kill -TERM -- "-$job" 2>/dev/null || true; done
}
trap end_jobs EXIT
# start_job command...: starts the command as a job, reading nothing (a job outside the terminal's
# foreground that read from it would be stopped); its process (and group) id in $job.
start_job() {
  set -m
  "$@" </dev/null &
  job=$!
  set +m
  running_jobs+=("$job")
}
# wait_job id: waits for the job and answers with its status; the job is no longer ended at the
# script's end, so that a later group under the same id is left alone.
wait_job() {
  local status=0
  wait "$1" || status=$?
  local kept=() j
  for j in "${running_jobs[@]}"; do [ "$j" = "$1" ] || kept+=("$j"); done
  running_jobs=("${kept[@]}")
  return "$status"
}

# Sourced by the HTTP benchmarks: start_nginx WORK WORKERS LOCATION PROBE_PATH runs nginx in the
# foreground of a background job under WORK/nginx, with WORKERS worker processes, listening on a
# free 127.0.0.1 port and serving the server-block text LOCATION, and
# waits until PROBE_PATH answers. It sets nginx_port and nginx_pid (the caller's clean-up ends it)
# and exits the script when nginx never answers. Uses $NGINX.
#
# open_bench_work makes the folder `work` and sets `pid` (kestrind's, set by the caller once it
# runs) and `nginx_pid`; when the script exits, both processes are ended and the folder removed.
open_bench_work() {
  work=$(mktemp -d /tmp/kestrin-bench-XXXXXX)
  pid=""
  nginx_pid=""
  trap bench_cleanup EXIT
}
bench_cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

start_nginx() {
  local work=$1 workers=$2 location=$3 probe=$4
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
$location
  }
}
CONF
  "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx/stderr" &
  nginx_pid=$!
  local url="http://127.0.0.1:$nginx_port$probe"
  for _ in $(seq 1 2000); do
    if curl -fs -o /dev/null "$url" 2>/dev/null; then return 0; fi
    sleep 0.002
  done
  curl -fs -o /dev/null "$url" || {
    echo "nginx did not answer"
    tail -n 5 "$work/nginx/stderr" "$work/nginx/logs/error.log"
    exit 1
  }
}

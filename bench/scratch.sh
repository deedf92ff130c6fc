# shellcheck shell=bash
# Sourced by the benchmark scripts, with a name for the scratch folder as $1.
# It makes `work`, a scratch folder; the processes whose pids the script adds
# to `started` are stopped, and the folder removed, however the script ends.
work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Polls `command...` until it succeeds, for at most 20 s.
await() {
  for _ in $(seq 200); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): gave up waiting for: $*" >&2
  return 1
}

# The median of the numbers on standard input, one per line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The configuration of an nginx of its own in `prefix` (pid, logs and
# temporary files stay inside) with `workers` worker processes: `http` goes
# inside its http block after what every bench needs there, `main` at the top.
nginx_config() {
  local prefix=$1 workers=$2 http=$3 main=${4:-}
  cat <<EOF
daemon off;
worker_processes $workers;
pid $prefix/nginx.pid;
error_log $prefix/error.log;
$main
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  client_body_temp_path $prefix/body;
  proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi;
  uwsgi_temp_path $prefix/uwsgi;
  scgi_temp_path $prefix/scgi;
  keepalive_requests 100000;
$http
}
EOF
}

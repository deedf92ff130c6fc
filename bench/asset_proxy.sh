#!/usr/bin/env bash
# The asset proxy against what a user could put in its place, in one table.
# Upstream is nginx serving a 1 GiB file with sendfile from a folder it also
# serves as WebDAV (dav-ext answers PROPFIND), so the engine reaches it through
# an ordinary WebDAV account. Peers in the same run: curl straight from
# nginx, nginx as a reverse proxy, and rclone serve http over the same folder.
# Rounds are interleaved and medians reported.
#
# Usage: bench/asset_proxy.sh [transport] [build/release/bin]
# With "transport" it runs asset_transport_variants against the same nginx (how
# libcurl should feed the proxy) instead of the table. ASSET_BENCH_ROUNDS
# (default 5) and ASSET_BENCH_PACED_SECONDS (default 16) shorten or lengthen
# the run.
set -euo pipefail
mode=table
if [ "${1:-}" = transport ]; then
  mode=transport
  shift
fi
bin=$(realpath "${1:-build/release/bin}")
rounds=${ASSET_BENCH_ROUNDS:-5}
paced_seconds=${ASSET_BENCH_PACED_SECONDS:-16}
file_bytes=$((1 << 30))
stream_bytes=$((256 << 20))
streams=32
secret=asset-bench-secret-0123456789
dav_user=bench
dav_password=bench-password
client=$bin/asset_client

work=$(mktemp -d "${TMPDIR:-/tmp}/asset-bench-XXXXXX")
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
  echo "asset_proxy: gave up waiting for: $*" >&2
  return 1
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# --- the folder and its servers ---------------------------------------------

# nginx started as root serves through workers of another user.
chmod 755 "$work"
mkdir -p "$work/www" "$work/origin" "$work/proxy"
head -c "$file_bytes" /dev/urandom >"$work/www/big.bin"
printf '%s:%s\n' "$dav_user" "$(openssl passwd -apr1 "$dav_password")" >"$work/origin/htpasswd"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/origin/key.pem" -out "$work/origin/cert.pem" 2>/dev/null
basic="Authorization: Basic $(printf '%s:%s' "$dav_user" "$dav_password" | base64)"

origin_port=$("$client" port)
tls_port=$("$client" port)
proxy_port=$("$client" port)
rclone_port=$("$client" port)

# An nginx of its own in `prefix`: pid, logs and temporary files stay inside.
nginx_config() {
  local prefix=$1 server=$2 extra=${3:-}
  cat <<EOF
daemon off;
worker_processes auto;
pid $prefix/nginx.pid;
error_log $prefix/error.log;
$extra
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  log_format connections
    '\$connection \$connection_requests \$request_method \$status \$body_bytes_sent \$ssl_session_reused';
  access_log $prefix/access.log connections;
  client_body_temp_path $prefix/body;
  proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi;
  uwsgi_temp_path $prefix/uwsgi;
  scgi_temp_path $prefix/scgi;
  keepalive_requests 100000;
  $server
}
EOF
}

nginx_config "$work/origin" "
  # No tcp_nopush: with it, each keep-alive range answer stalls ~40 ms.
  sendfile on;
  server {
    listen 127.0.0.1:$origin_port;
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $work/origin/cert.pem;
    ssl_certificate_key $work/origin/key.pem;
    # As drives' download hosts do; libcurl resumes by session id, not ticket.
    ssl_session_cache shared:tls:1m;
    location /dav/ {
      alias $work/www/;
      dav_ext_methods PROPFIND OPTIONS;
      auth_basic bench;
      auth_basic_user_file $work/origin/htpasswd;
    }
  }" "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;" >"$work/origin/nginx.conf"

nginx_config "$work/proxy" "
  upstream origin {
    server 127.0.0.1:$origin_port;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$proxy_port;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffer_size 256k;
      proxy_buffers 4 256k;
      proxy_busy_buffers_size 256k;
      proxy_max_temp_file_size 0;
    }
  }" >"$work/proxy/nginx.conf"

nginx -e "$work/origin/error.log" -p "$work/origin" -c "$work/origin/nginx.conf" &
started+=($!)
nginx -e "$work/proxy/error.log" -p "$work/proxy" -c "$work/proxy/nginx.conf" &
proxy_pid=$!
started+=("$proxy_pid")
rclone serve http --config /dev/null --addr "127.0.0.1:$rclone_port" "$work/www" 2>"$work/rclone.log" &
rclone_pid=$!
started+=("$rclone_pid")

direct_url="http://127.0.0.1:$origin_port/dav/big.bin"
await curl -sf -o /dev/null -H "$basic" -r 0-0 "$direct_url"
await curl -sf -o /dev/null -H "$basic" -r 0-0 "http://127.0.0.1:$proxy_port/dav/big.bin"
await curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$rclone_port/big.bin"

if [ "$mode" = transport ]; then
  "$bin/asset_transport_variants" "$direct_url" "https://localhost:$tls_port/dav/big.bin" \
    "$work/origin/cert.pem" "$work/origin/access.log" "$basic" "$file_bytes"
  exit
fi

# --- the engine, with the nginx folder connected as a WebDAV account ---------

coproc ENGINE { TESSARY_CLOUD_SECRET=$secret exec "$bin/nimbrel" --watch-parent=false; }
# shellcheck disable=SC2153 # set by coproc
engine_pid=$ENGINE_PID
started+=("$engine_pid")
read -r announcement <&"${ENGINE[0]}"
engine_port=${announcement//[^0-9]/}
bearer="Authorization: Bearer $secret"

engine_post() {
  curl -sf -H "$bearer" -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$engine_port$1"
}

engine_url=
if engine_post /v1/accounts/connect "{\"account_id\":\"bench\",\"provider\":\"webdav\",
      \"endpoint\":\"http://127.0.0.1:$origin_port/dav/\",
      \"username\":\"$dav_user\",\"password\":\"$dav_password\"}" >/dev/null; then
  resolved=$(engine_post /v1/files/resolve '{"account_id":"bench","file_id":"/big.bin","path":"/big.bin"}')
  engine_url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' <<<"$resolved" | sed 's/\\u0026/\&/g')
fi

# --- the peers -----------------------------------------------------------------

peers=(direct engine nginx rclone)
declare -A url header
url[direct]=$direct_url header[direct]=$basic
url[engine]=$engine_url header[engine]=$bearer
url[nginx]="http://127.0.0.1:$proxy_port/dav/big.bin" header[nginx]=$basic
url[rclone]="http://127.0.0.1:$rclone_port/big.bin" header[rclone]="X-Bench: 1"
declare -A rss_pids
rss_pids[engine]=$engine_pid
rss_pids[nginx]=$(cat "/proc/$proxy_pid/task/$proxy_pid/children")
rss_pids[rclone]=$rclone_pid

active_peers=()
for peer in "${peers[@]}"; do
  [ -n "${url[$peer]}" ] && active_peers+=("$peer")
done
[ -n "$engine_url" ] || echo "the engine serves no asset proxy yet: its column stays empty" >&2

declare -A throughput seek_p50 seek_p99 aggregate memory growth
results=$work/results
mkdir -p "$results"

# First, while every server is fresh: what a peer has already held and freed
# would otherwise hide what the paced players cost.
echo "memory: $streams players at 2 MB/s for $paced_seconds s" >&2
for peer in "${active_peers[@]}"; do
  [ "$peer" = direct ] && continue
  pid_flags=()
  for pid in ${rss_pids[$peer]}; do pid_flags+=(--pid "$pid"); done
  "$client" paced "${url[$peer]}" "$file_bytes" -H "${header[$peer]}" --streams "$streams" \
    --rate 2000000 --seconds "$paced_seconds" "${pid_flags[@]}" >"$results/paced-$peer"
done

echo "throughput: $rounds rounds of curl over 1 GiB" >&2
for _ in $(seq "$rounds"); do
  for peer in "${active_peers[@]}"; do
    curl -sf -o /dev/null -w '%{speed_download}\n' -H "${header[$peer]}" "${url[$peer]}" \
      >>"$results/throughput-$peer"
  done
done

echo "seeks: $rounds rounds of 500 random 64 KiB ranges" >&2
origin_log=$work/origin/access.log
for _ in $(seq "$rounds"); do
  for peer in "${active_peers[@]}"; do
    before=$(wc -l <"$origin_log")
    "$client" seek "${url[$peer]}" "$file_bytes" -H "${header[$peer]}" >>"$results/seek-$peer"
    tail -n "+$((before + 1))" "$origin_log" >"$results/origin-during-$peer"
  done
done

echo "concurrency: 3 rounds of $streams streams of 256 MiB" >&2
for _ in 1 2 3; do
  for peer in "${active_peers[@]}"; do
    "$client" streams "${url[$peer]}" "$file_bytes" -H "${header[$peer]}" \
      --streams "$streams" --bytes "$stream_bytes" >>"$results/streams-$peer"
  done
done

# --- the table -----------------------------------------------------------------

for peer in "${active_peers[@]}"; do
  throughput[$peer]=$(median <"$results/throughput-$peer")
  seek_p50[$peer]=$(cut -d' ' -f1 "$results/seek-$peer" | median)
  seek_p99[$peer]=$(cut -d' ' -f2 "$results/seek-$peer" | median)
  aggregate[$peer]=$(median <"$results/streams-$peer")
  if [ -f "$results/paced-$peer" ]; then
    read -r base early late <"$results/paced-$peer"
    memory[$peer]=$(awk -v b="$base" -v l="$late" -v n="$streams" 'BEGIN { printf "%.2f", (l - b) / n / 1024 }')
    growth[$peer]=$(awk -v e="$early" -v l="$late" 'BEGIN { printf "%.1f", (l - e) / 1024 }')
  fi
done

cell() { [ -n "${2:-}" ] && printf '%12s' "$2" || printf '%12s' "-"; }
ratio() { [ -n "${1:-}" ] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
added() { [ -n "${1:-}" ] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (a - b) / 1000 }'; }
row() {
  local label=$1 target=$2 peer
  shift 2
  printf '%-34s' "$label"
  for peer in "${peers[@]}"; do cell "$peer" "$("$@" "$peer")"; done
  printf '   %s\n' "$target"
}
mib() { [ -n "${throughput[$1]:-}" ] && awk -v v="${throughput[$1]}" 'BEGIN { printf "%.0f", v / 1048576 }'; }
throughput_ratio() { ratio "${throughput[$1]:-}" "${throughput[direct]}"; }
p50() { echo "${seek_p50[$1]:-}"; }
p99() { echo "${seek_p99[$1]:-}"; }
added50() { [ "$1" = direct ] || added "${seek_p50[$1]:-}" "${seek_p50[direct]}"; }
added99() { [ "$1" = direct ] || added "${seek_p99[$1]:-}" "${seek_p99[direct]}"; }
streams_mib() { echo "${aggregate[$1]:-}"; }
streams_ratio() { ratio "${aggregate[$1]:-}" "${aggregate[direct]}"; }
memory_per_stream() { echo "${memory[$1]:-}"; }
memory_growth() { echo "${growth[$1]:-}"; }
upstream_connections() {
  [ "$1" = engine ] || [ "$1" = nginx ] || return 0
  [ -f "$results/origin-during-$1" ] && cut -d' ' -f1 "$results/origin-during-$1" | sort -u | wc -l
}
drive_listings() {
  [ "$1" = engine ] || return 0
  [ -f "$results/origin-during-$1" ] && { grep -c ' PROPFIND ' "$results/origin-during-$1" || true; }
}

echo
echo "asset proxy: 1 GiB file, medians of $rounds rounds (concurrency 3), $(nproc) cores"
printf '%-34s' ""
for peer in "${peers[@]}"; do printf '%12s' "$peer"; done
printf '   target\n'
row "throughput, curl (MiB/s)" "" mib
row "  / direct" ">= 0.85, beat nginx and rclone" throughput_ratio
row "seek 64 KiB, p50 (us)" "" p50
row "seek 64 KiB, p99 (us)" "" p99
row "  added p50 (ms)" "<= 0.5" added50
row "  added p99 (ms)" "<= 2" added99
row "  upstream connections, 500 seeks" "1" upstream_connections
row "  drive listings during seeks" "0" drive_listings
row "$streams x 256 MiB streams (MiB/s)" "" streams_mib
row "  / direct" ">= 0.8" streams_ratio
row "$streams players at 2 MB/s (MiB/stream)" "<= 1.5" memory_per_stream
row "  growth, 2nd to 4th quarter (MiB)" "~0" memory_growth

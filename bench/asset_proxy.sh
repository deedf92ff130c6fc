#!/usr/bin/env bash
# The asset proxy against what a user could put in its place, in one table.
# Upstream is nginx serving a 1 GiB file with sendfile from a folder it also
# serves as WebDAV (dav-ext answers PROPFIND), so the engine reaches it through
# an ordinary WebDAV account. Peers in the same run: curl straight from
# nginx, nginx as a reverse proxy, and rclone serve http over the same folder.
# The single stream is measured once more over TLS, as drives serve their
# files, when the engine can be made to trust the origin's certificate (in a
# mount namespace whose CA bundle holds it, which takes root).
# Rounds are interleaved and medians reported; each single-stream round also
# takes the CPU time the relaying process spent on it.
#
# Usage: bench/asset_proxy.sh [transport] [build/release/bin]
# With "transport" it runs asset_transport_variants against the same nginx (how
# libcurl should feed the proxy) instead of the table. ASSET_BENCH_ROUNDS
# (default 5) and ASSET_BENCH_PACED_SECONDS (default 16) shorten or lengthen
# the run. ASSET_BENCH_BASELINE names another build of the engine, measured in
# the same run as the column "baseline": a change's before and after side by
# side.
set -euo pipefail
mode=table
if [ "${1:-}" = transport ]; then
  mode=transport
  shift
fi
bin=$(realpath "${1:-build/release/bin}")
rounds=${ASSET_BENCH_ROUNDS:-5}
paced_seconds=${ASSET_BENCH_PACED_SECONDS:-16}
baseline=${ASSET_BENCH_BASELINE:-}
[ -z "$baseline" ] || baseline=$(realpath "$baseline")
file_bytes=$((1 << 30))
stream_bytes=$((256 << 20))
streams=32
secret=asset-bench-secret-0123456789
dav_user=bench
dav_password=bench-password
client=$bin/asset_client

# shellcheck source=bench/scratch.sh
source "$(dirname "$0")/scratch.sh" asset-bench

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
proxy_tls_port=$("$client" port)
rclone_port=$("$client" port)

# An nginx that logs each request with its connection, which the seek rows
# count connections by.
logging_nginx_config() {
  local prefix=$1
  nginx_config "$prefix" auto "  log_format connections
    '\$connection \$connection_requests \$request_method \$status \$body_bytes_sent \$ssl_session_reused';
  access_log $prefix/access.log connections;
$2" "${3:-}"
}

logging_nginx_config "$work/origin" "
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

proxying="
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffer_size 256k;
      proxy_buffers 4 256k;
      proxy_busy_buffers_size 256k;
      proxy_max_temp_file_size 0;"
logging_nginx_config "$work/proxy" "
  upstream origin {
    server 127.0.0.1:$origin_port;
    keepalive 64;
  }
  upstream origin_tls {
    server 127.0.0.1:$tls_port;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$proxy_port;
    location / {
      proxy_pass http://origin;$proxying
    }
  }
  server {
    listen 127.0.0.1:$proxy_tls_port;
    location / {
      proxy_pass https://origin_tls;$proxying
      proxy_ssl_server_name on;
      proxy_ssl_name localhost;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $work/origin/cert.pem;
      proxy_ssl_session_reuse on;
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

bearer="Authorization: Bearer $secret"
# url: the file over plain HTTP; tls_url: the same relayed from the TLS origin.
declare -A url tls_url header rss_pids engine_port

# libcurl trusts only the bundle it was built with: in a mount namespace of its
# own the engine sees a copy of it that also holds the origin's certificate.
ca_file=$(curl-config --ca 2>/dev/null || true)
trusting=false
if [ -f "$ca_file" ] && unshare --mount --propagation private true 2>/dev/null; then
  cat "$ca_file" "$work/origin/cert.pem" >"$work/origin/bundle.pem"
  trusting=true
else
  echo "the engine cannot be made to trust the TLS origin: no TLS rows" >&2
fi

# POSTs the JSON `body` to `path` of the engine listening on `port`.
engine_post() {
  curl -sf -H "$bearer" -H 'Content-Type: application/json' -d "$3" "http://127.0.0.1:$1$2"
}

# Connects the WebDAV folder at `endpoint` to the engine on `port` as account
# `id` and prints the proxy URL of the file; nothing when the engine cannot.
engine_file_url() {
  local port=$1 id=$2 endpoint=$3 resolved
  engine_post "$port" /v1/accounts/connect "{\"account_id\":\"$id\",\"provider\":\"webdav\",
      \"endpoint\":\"$endpoint\",\"username\":\"$dav_user\",\"password\":\"$dav_password\"}" \
    >/dev/null || return 0
  resolved=$(engine_post "$port" /v1/files/resolve \
    "{\"account_id\":\"$id\",\"file_id\":\"/big.bin\",\"path\":\"/big.bin\"}") || return 0
  sed -n 's/.*"url":"\([^"]*\)".*/\1/p' <<<"$resolved" | sed 's/\\u0026/\&/g'
}

# Starts the engine at `binary` as peer `peer` and connects the origin's
# folder, over TLS too when the engine trusts it.
start_engine() {
  local peer=$1 binary=$2 port
  if $trusting; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    TESSARY_CLOUD_SECRET=$secret unshare --mount --propagation private \
      sh -c 'mount --bind "$1" "$2" && exec "$3" --watch-parent=false' \
      sh "$work/origin/bundle.pem" "$ca_file" "$binary" </dev/null >"$work/$peer.out" &
  else
    TESSARY_CLOUD_SECRET=$secret "$binary" --watch-parent=false </dev/null >"$work/$peer.out" &
  fi
  started+=($!)  # unshare and sh exec in turn: this is the engine
  rss_pids[$peer]=$!
  await grep -q '}' "$work/$peer.out"
  port=$(head -n 1 "$work/$peer.out" | tr -cd 0-9)
  engine_port[$peer]=$port
  header[$peer]=$bearer
  url[$peer]=$(engine_file_url "$port" bench "http://127.0.0.1:$origin_port/dav/")
  if $trusting; then
    tls_url[$peer]=$(engine_file_url "$port" bench-tls "https://localhost:$tls_port/dav/")
  fi
}

peers=(direct engine)
start_engine engine "$bin/nimbrel"
if [ -n "$baseline" ]; then
  peers+=(baseline)
  start_engine baseline "$baseline"
fi
peers+=(nginx rclone)

# --- the peers -----------------------------------------------------------------

url[direct]=$direct_url header[direct]=$basic
url[nginx]="http://127.0.0.1:$proxy_port/dav/big.bin" header[nginx]=$basic
# shellcheck disable=SC2034 # read through a name reference in single_stream
if $trusting; then
  tls_url[direct]="https://localhost:$tls_port/dav/big.bin"
  tls_url[nginx]="http://127.0.0.1:$proxy_tls_port/dav/big.bin"
fi
url[rclone]="http://127.0.0.1:$rclone_port/big.bin" header[rclone]="X-Bench: 1"
rss_pids[nginx]=$(cat "/proc/$proxy_pid/task/$proxy_pid/children")
rss_pids[rclone]=$rclone_pid

active_peers=()
for peer in "${peers[@]}"; do
  if [ -n "${url[$peer]}" ]; then
    active_peers+=("$peer")
  else
    echo "$peer serves no asset proxy: its column stays empty" >&2
  fi
done

# CPU time, in clock ticks, that the processes `pids...` have spent so far,
# their ended threads included.
cpu_ticks() {
  local pid stat fields total=0
  for pid in "$@"; do
    stat=$(<"/proc/$pid/stat")
    read -r -a fields <<<"${stat##*) }"  # the fields after the command name
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)

declare -A throughput cpu tls_throughput tls_cpu seek_p50 seek_p99 aggregate memory growth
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

# One round of curl over the whole file per peer in `peers...`, from the URL
# the array named `urls` holds for it, each into files named `kind`-peer: the
# rate, and the CPU the relaying process spent per GiB.
single_stream() {
  local -n urls=$1
  local kind=$2 peer before
  shift 2
  for peer in "$@"; do
    [ -n "${urls[$peer]:-}" ] || continue
    # shellcheck disable=SC2086 # a list of process ids
    [ "$peer" = direct ] || before=$(cpu_ticks ${rss_pids[$peer]})
    curl -sf -o /dev/null -w '%{speed_download}\n' --cacert "$work/origin/cert.pem" \
      -H "${header[$peer]}" "${urls[$peer]}" >>"$results/$kind-$peer"
    [ "$peer" = direct ] && continue
    # shellcheck disable=SC2086
    awk -v t="$(($(cpu_ticks ${rss_pids[$peer]}) - before))" -v hz="$ticks_per_second" \
      -v b="$file_bytes" 'BEGIN { printf "%.3f\n", t / hz / (b / 1073741824) }' \
      >>"$results/$kind-cpu-$peer"
  done
}

echo "throughput: $rounds rounds of curl over 1 GiB, plain and TLS upstream" >&2
for _ in $(seq "$rounds"); do
  single_stream url throughput "${active_peers[@]}"
  single_stream tls_url tls "${active_peers[@]}"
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

# Every way a stream ended above (players that left mid-body among them) must
# have given its count back; a moment is allowed for the last to close.
declare -A active
for peer in "${!engine_port[@]}"; do
  for _ in $(seq 50); do
    active[$peer]=$(curl -sf -H "$bearer" "http://127.0.0.1:${engine_port[$peer]}/v1/traffic" |
      sed -n 's/.*"active_streams":\([0-9-]*\).*/\1/p')
    [ "${active[$peer]}" = 0 ] && break
    sleep 0.1
  done
done

# --- the table -----------------------------------------------------------------

for peer in "${active_peers[@]}"; do
  throughput[$peer]=$(median <"$results/throughput-$peer")
  [ -f "$results/throughput-cpu-$peer" ] && cpu[$peer]=$(median <"$results/throughput-cpu-$peer")
  [ -f "$results/tls-$peer" ] && tls_throughput[$peer]=$(median <"$results/tls-$peer")
  [ -f "$results/tls-cpu-$peer" ] && tls_cpu[$peer]=$(median <"$results/tls-cpu-$peer")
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
ratio() { [ -n "${1:-}" ] && [ -n "${2:-}" ] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
added() { [ -n "${1:-}" ] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (a - b) / 1000 }'; }
row() {
  local label=$1 target=$2 peer
  shift 2
  printf '%-34s' "$label"
  for peer in "${peers[@]}"; do cell "$peer" "$("$@" "$peer")"; done
  printf '   %s\n' "$target"
}
in_mib() { [ -n "${1:-}" ] && awk -v v="$1" 'BEGIN { printf "%.0f", v / 1048576 }'; }
mib() { in_mib "${throughput[$1]:-}"; }
throughput_ratio() { ratio "${throughput[$1]:-}" "${throughput[direct]}"; }
throughput_to_nginx() { ratio "${throughput[$1]:-}" "${throughput[nginx]:-}"; }
cpu_per_gib() { echo "${cpu[$1]:-}"; }
cpu_to_nginx() { ratio "${cpu[$1]:-}" "${cpu[nginx]:-}"; }
tls_mib() { in_mib "${tls_throughput[$1]:-}"; }
tls_to_nginx() { ratio "${tls_throughput[$1]:-}" "${tls_throughput[nginx]:-}"; }
tls_cpu_per_gib() { echo "${tls_cpu[$1]:-}"; }
tls_cpu_to_nginx() { ratio "${tls_cpu[$1]:-}" "${tls_cpu[nginx]:-}"; }
p50() { echo "${seek_p50[$1]:-}"; }
p99() { echo "${seek_p99[$1]:-}"; }
added50() { [ "$1" = direct ] || added "${seek_p50[$1]:-}" "${seek_p50[direct]}"; }
added99() { [ "$1" = direct ] || added "${seek_p99[$1]:-}" "${seek_p99[direct]}"; }
streams_mib() { echo "${aggregate[$1]:-}"; }
streams_ratio() { ratio "${aggregate[$1]:-}" "${aggregate[direct]}"; }
memory_per_stream() { echo "${memory[$1]:-}"; }
memory_growth() { echo "${growth[$1]:-}"; }
active_after() { echo "${active[$1]:-}"; }
upstream_connections() {
  [ "$1" = direct ] || [ "$1" = rclone ] && return 0
  [ -f "$results/origin-during-$1" ] && cut -d' ' -f1 "$results/origin-during-$1" | sort -u | wc -l
}
drive_listings() {
  [ "$1" = engine ] || [ "$1" = baseline ] || return 0
  [ -f "$results/origin-during-$1" ] && { grep -c ' PROPFIND ' "$results/origin-during-$1" || true; }
}

echo
echo "asset proxy: 1 GiB file, medians of $rounds rounds (concurrency 3), $(nproc) cores"
printf '%-34s' ""
for peer in "${peers[@]}"; do printf '%12s' "$peer"; done
printf '   target\n'
row "throughput, curl (MiB/s)" "" mib
row "  / direct" "" throughput_ratio
row "  / nginx" ">= 1" throughput_to_nginx
row "  CPU per GiB relayed (s)" "" cpu_per_gib
row "  CPU / nginx" "<= 1" cpu_to_nginx
row "throughput, TLS upstream (MiB/s)" "" tls_mib
row "  / nginx" "" tls_to_nginx
row "  CPU per GiB relayed (s)" "" tls_cpu_per_gib
row "  CPU / nginx" "" tls_cpu_to_nginx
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
row "active streams after all of it" "0" active_after

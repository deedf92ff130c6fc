#!/usr/bin/env bash
# The engine as a process: time from start to the port announcement, resident
# memory when idle, GET /health with the bearer over 64 keep-alive connections
# (wrk), and in the same run POST /v1/files/resolve answered from the link
# cache over the same number of connections, spread over a few WebDAV accounts
# served by rclone. Prints the resolve rate and p99 as ratios of /health's.
# Usage: [STARTS=20] [ACCOUNTS=4] [ROUNDS=5] bench/engine_load.sh [path to nimbrel]
set -euo pipefail
engine=${1:-build/release/bin/nimbrel}
bench=$(cd "$(dirname "$0")" && pwd)
secret=bench-secret-0123456789
runs=${STARTS:-20}
accounts=${ACCOUNTS:-4}
rounds=${ROUNDS:-5}
round=4s

start_engine() {
  coproc ENGINE { TESSARY_CLOUD_SECRET=$secret exec "$engine" --watch-parent=false; }
  read -r announcement <&"${ENGINE[0]}"
  port=${announcement//[^0-9]/}
}

total=0
for _ in $(seq "$runs"); do
  begin=$(date +%s%N)
  start_engine
  total=$((total + $(date +%s%N) - begin))
  kill -TERM "$ENGINE_PID"
  wait "$ENGINE_PID"
done
echo "start to announcement: $((total / runs / 1000)) us on average over $runs starts"

folder=$(mktemp -d)
rclone_log=$(mktemp)
cleanup() {
  [ -n "${RCLONE_PID:-}" ] && kill -TERM "$RCLONE_PID" 2>/dev/null && wait "$RCLONE_PID" || true
  [ -n "${ENGINE_PID:-}" ] && kill -TERM "$ENGINE_PID" 2>/dev/null && wait "$ENGINE_PID" || true
  rm -rf "$folder" "$rclone_log"
}
trap cleanup EXIT
echo "movie bytes" >"$folder/movie.mkv"
rclone serve webdav "$folder" --config /dev/null --addr 127.0.0.1:0 --user bench --pass bench \
  2>"$rclone_log" &
RCLONE_PID=$!
for _ in $(seq 100); do
  dav_port=$(grep -o 'started on http://127.0.0.1:[0-9]*' "$rclone_log" | grep -o '[0-9]*$' || true)
  [ -n "$dav_port" ] && break
  sleep 0.1
done
[ -n "$dav_port" ] || { echo "rclone did not start: $(cat "$rclone_log")" >&2; exit 1; }

start_engine
sleep 1
echo "idle resident memory: $(awk '/VmRSS/ {print $2, $3}' "/proc/$ENGINE_PID/status")"

call() {
  curl -sf -H "Authorization: Bearer $secret" -d "$2" "http://127.0.0.1:$port$1" >/dev/null
}
for i in $(seq 0 $((accounts - 1))); do
  call /v1/accounts/connect "{\"account_id\":\"bench-$i\",\"provider\":\"webdav\",\"endpoint\":\"http://127.0.0.1:$dav_port/\",\"username\":\"bench\",\"password\":\"bench\"}"
  call /v1/files/resolve "{\"account_id\":\"bench-$i\",\"file_id\":\"/movie.mkv\",\"purpose\":\"play\"}"
done

# The machine may be shared: /health and resolve alternate in short rounds so
# that both see the same background load, and the figures compare sums of
# requests and medians of the rounds' p99.
load() {  # path, wrk arguments...: prints requests per second and p99 in microseconds
  local path=$1
  shift
  wrk -t2 -c64 -d"$round" --latency -H "Authorization: Bearer $secret" "$@" \
    "http://127.0.0.1:$port$path" | awk '
      /^Requests\/sec:/ {rate = $2}
      $1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
        p99 = v * (u == "ms" ? 1000 : u == "s" ? 1000000 : 1)}
      /Non-2xx or 3xx responses:/ {bad = $NF}
      END {if (bad) {print "answers other than 2xx/3xx: " bad > "/dev/stderr"; exit 1}
        print rate, p99}'
}
health=()
resolve=()
for i in $(seq "$rounds"); do
  health+=("$(load /health)")
  resolve+=("$(ACCOUNTS=$accounts load /v1/files/resolve -s "$bench/resolve.lua")")
  echo "round $i: /health ${health[-1]}, resolve ${resolve[-1]} (requests per second, p99 us)"
done
echo "resident memory after the load: $(awk '/VmRSS/ {print $2, $3}' "/proc/$ENGINE_PID/status")"

summary() {  # lines of "rate p99": the mean rate and the median p99
  sort -n -k2 | awk '{rate += $1; p99[NR] = $2} END {print rate / NR, p99[int((NR + 1) / 2)]}'
}
read -r health_rate health_p99 < <(printf '%s\n' "${health[@]}" | summary)
read -r resolve_rate resolve_p99 < <(printf '%s\n' "${resolve[@]}" | summary)
awk -v r="$resolve_rate" -v h="$health_rate" -v rp="$resolve_p99" -v hp="$health_p99" \
  -v n="$accounts" 'BEGIN {
    printf "POST /v1/files/resolve from the link cache over %d accounts against GET /health, 64 connections:\n", n
    printf "  requests per second %.0f / %.0f = %.2f\n", r, h, r / h
    printf "  p99 latency %.0f / %.0f us = %.2f\n", rp, hp, rp / hp }'

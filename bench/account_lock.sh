#!/usr/bin/env bash
# Seeks through a cached link while the same account lists a folder that takes
# the drive ten seconds: a player must not feel the listing. 500 random 64 KiB
# ranges over one keep-alive connection, first with the account idle, then
# while listings hold it; rounds interleaved, medians reported.
#
# Usage: bench/account_lock.sh [build/release/bin]
# ACCOUNT_BENCH_ROUNDS (default 5) sets the rounds.
set -euo pipefail
bin=$(realpath "${1:-build/release/bin}")
rounds=${ACCOUNT_BENCH_ROUNDS:-5}
secret=account-bench-secret-0123456789
file_bytes=$((1 << 30))
client=$bin/asset_client

# shellcheck source=bench/scratch.sh
source "$(dirname "$0")/scratch.sh" account-bench

"$bin/slow_drive" 10 >"$work/drive-port" &
started+=("$!")
await test -s "$work/drive-port"
read -r drive_port <"$work/drive-port"

coproc ENGINE { TESSARY_CLOUD_SECRET=$secret exec "$bin/nimbrel" --watch-parent=false; }
# shellcheck disable=SC2153 # set by coproc
started+=("$ENGINE_PID")
read -r announcement <&"${ENGINE[0]}"
engine_port=${announcement//[^0-9]/}
bearer="Authorization: Bearer $secret"

engine_post() {
  curl -sf -H "$bearer" -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$engine_port$1"
}

engine_post /v1/accounts/connect "{\"account_id\":\"bench\",\"provider\":\"webdav\",
    \"endpoint\":\"http://127.0.0.1:$drive_port/\",\"username\":\"\",\"password\":\"\"}" >/dev/null
resolved=$(engine_post /v1/files/resolve '{"account_id":"bench","file_id":"/film.bin","path":"/film.bin"}')
url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' <<<"$resolved" | sed 's/\\u0026/\&/g')

# Listings of the same account, one after another, each holding it 10 s.
listing_pid=
start_listings() {
  (while true; do engine_post /v1/files/list '{"account_id":"bench","path":"/slow/"}' >/dev/null || true; done) &
  listing_pid=$!
  sleep 1  # the first listing holds the account by now
}
# The listing in flight ends too: the engine cancels it once its client is gone.
stop_listings() {
  kill -TERM "$listing_pid" 2>/dev/null || true
  pkill -INT -P "$listing_pid" 2>/dev/null || true
  wait "$listing_pid" 2>/dev/null || true
  sleep 0.5
}

results=$work/results
mkdir -p "$results"
echo "seeks: $rounds rounds of 500 random 64 KiB ranges, idle then during listings" >&2
for _ in $(seq "$rounds"); do
  "$client" seek "$url" "$file_bytes" -H "$bearer" >>"$results/alone"
  start_listings
  "$client" seek "$url" "$file_bytes" -H "$bearer" >>"$results/listing"
  stop_listings
done

declare -A p50 p99
for phase in alone listing; do
  p50[$phase]=$(cut -d' ' -f1 "$results/$phase" | median)
  p99[$phase]=$(cut -d' ' -f2 "$results/$phase" | median)
done

printf '%-28s %10s %10s %10s\n' "" alone listing target
printf '%-28s %10.1f %10.1f\n' "seek 64 KiB, p50 (us)" "${p50[alone]}" "${p50[listing]}"
printf '%-28s %10.1f %10.1f\n' "seek 64 KiB, p99 (us)" "${p99[alone]}" "${p99[listing]}"
printf '%-28s %10s %10.3f %10s\n' "  added p99 (ms)" - \
  "$(awk -v a="${p99[alone]}" -v b="${p99[listing]}" 'BEGIN { print (b - a) / 1000 }')" "<= 1"

#!/usr/bin/env bash
# The engine as a process: time from start to the port announcement, resident
# memory when idle, and GET /health with the bearer over 64 keep-alive
# connections (wrk). Usage: bench/engine_load.sh [path to nimbrel]
set -euo pipefail
engine=${1:-build/release/bin/nimbrel}
secret=bench-secret-0123456789
runs=20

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

start_engine
sleep 1
echo "idle resident memory: $(awk '/VmRSS/ {print $2, $3}' "/proc/$ENGINE_PID/status")"
wrk -t2 -c64 -d10s --latency -H "Authorization: Bearer $secret" "http://127.0.0.1:$port/health"
echo "resident memory after the load: $(awk '/VmRSS/ {print $2, $3}' "/proc/$ENGINE_PID/status")"
kill -TERM "$ENGINE_PID"
wait "$ENGINE_PID"

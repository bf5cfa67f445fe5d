#!/usr/bin/env bash
# HTTP load: wrk against GET /api/workspace/events/version (64 connections) with 200 idle
# event streams held open and the request log on, beside nginx with 4 workers serving a
# small static JSON file on another loopback port in the same run. Each round prints both
# request rates, p50 and p99 latencies, the ratio and the machine's load; then how many
# idle streams survived and how many request-log lines the backend wrote.
# The goal: the backend at half or more of nginx's rate, its p99 under 5 ms.
# Usage: bench/http_load.sh [build-dir]
# Environment: see bench/lib.sh (ROUNDS, DURATION, ports, BENCH_COMPARE_BINARY); default
# ports 47100, 47101, 47102.
bench_defaults="47100 47101 47102"
source "$(dirname "$0")/lib.sh"
build=${1:-build}

mkdir -p "$work/www"
echo '{"ok":true,"version":0}' > "$work/www/version.json"
bench_start_nginx "$work/www" application/json
bench_start_backends "$build" DISABLE_PDF=1

# 200 idle event streams on each backend.
streams=()
while read -r name port; do
  for i in $(seq 1 200); do
    curl -sN "http://127.0.0.1:$port/api/workspace/events" > "$work/$name-stream-$i.txt" 2>/dev/null &
    streams+=($!)
  done
done < <(bench_backends)
sleep 1

run_wrk() { wrk -t4 -c64 -d"$duration" --latency "$1" 2>&1 </dev/null; }
# The servers take turns within each round, so that all meet about the same load from
# the rest of a shared machine.
for round in $(seq 1 "$rounds"); do
  declare -A out=()
  while read -r name port; do
    out[$name]=$(run_wrk "http://127.0.0.1:$port/api/workspace/events/version")
  done < <(bench_backends)
  nginx_out=$(run_wrk "http://127.0.0.1:$nginx_port/version.json")
  nginx_rate=$(wrk_rate "$nginx_out")
  echo "round $round (load $(load_now)):"
  while read -r name port; do bench_line "$name" "${out[$name]}" "$nginx_rate"; done < <(bench_backends)
  bench_line nginx "$nginx_out"
done

alive=0
for p in "${streams[@]}"; do kill -0 "$p" 2>/dev/null && alive=$((alive + 1)); done
for p in "${streams[@]}"; do kill "$p" 2>/dev/null || true; done
while read -r name port; do
  connected=$(grep -l '"type":"connected"' "$work/$name"-stream-*.txt | wc -l)
  echo "$name: idle event streams: $connected of 200 connected;" \
    "request-log lines on standard output: $(grep -c 'http.request' "$work/$name.out" || true)"
done < <(bench_backends)
echo "idle event streams still open after the run: $alive of ${#streams[@]}"

#!/usr/bin/env bash
# HTTP load: wrk against GET /api/workspace/events/version (64 connections) with 200 idle
# event streams held open and the request log on, beside nginx with 4 workers serving a
# small static JSON file on another loopback port in the same run. Each round prints both
# request rates, both p99 latencies and their ratio; then how many idle streams survived
# and how many request-log lines the backend wrote.
# The goal: the backend at half or more of nginx's rate, its p99 under 5 ms.
# Usage: bench/http_load.sh [build-dir]
# Environment: ROUNDS (default 3), DURATION (wrk -d, default 10s), BENCH_BACKEND_PORT,
# BENCH_CLIPPER_PORT, BENCH_NGINX_PORT (defaults 47100, 47101, 47102).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup"; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is missing: run scripts/setup"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
backend_port=${BENCH_BACKEND_PORT:-47100}
clipper_port=${BENCH_CLIPPER_PORT:-47101}
nginx_port=${BENCH_NGINX_PORT:-47102}
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/data"
echo '{"ok":true,"version":0}' > "$work/www/version.json"
cat > "$work/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    default_type application/json;
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work"

TARNWICK_DATA_DIR="$work/data" BACKEND_PORT=$backend_port CLIPPER_PORT=$clipper_port DISABLE_PDF=1 \
  "$build/tarnwick-backend" > "$work/backend.out" 2> "$work/backend.err" &
pids+=($!)
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$backend_port/api/workspace/events/version" >/dev/null && break
  sleep 0.1
done

# 200 idle event streams.
streams=()
for i in $(seq 1 200); do
  curl -sN "http://127.0.0.1:$backend_port/api/workspace/events" > "$work/stream-$i.txt" 2>/dev/null &
  streams+=($!)
done
sleep 1

run_wrk() {
  wrk -t4 -c64 -d"$duration" --latency "$1" 2>&1
}
rate() { echo "$1" | awk '/Requests\/sec/ {print $2}'; }
p99() { echo "$1" | awk '$1 == "99%" {print $2}'; }
# The two servers take turns within each round, so that both meet about the same load
# from the rest of a shared machine.
for round in $(seq 1 "$rounds"); do
  backend_out=$(run_wrk "http://127.0.0.1:$backend_port/api/workspace/events/version")
  nginx_out=$(run_wrk "http://127.0.0.1:$nginx_port/version.json")
  errors=$(echo "$backend_out" | awk '/Non-2xx|Socket errors/' | tr '\n' ' ')
  awk -v r="$round" -v b="$(rate "$backend_out")" -v n="$(rate "$nginx_out")" \
      -v bp="$(p99 "$backend_out")" -v np="$(p99 "$nginx_out")" -v e="$errors" \
    'BEGIN { printf "round %d: backend %s req/s p99 %s | nginx %s req/s p99 %s | ratio %.2f %s\n", r, b, bp, n, np, b / n, e }'
done

alive=0
for p in "${streams[@]}"; do kill -0 "$p" 2>/dev/null && alive=$((alive + 1)); done
connected=$(grep -l '"type":"connected"' "$work"/stream-*.txt | wc -l)
for p in "${streams[@]}"; do kill "$p" 2>/dev/null || true; done

echo "idle event streams: $connected connected, $alive of 200 still open after the run"
echo "request-log lines on standard output: $(grep -c 'http.request' "$work/backend.out" || true)"

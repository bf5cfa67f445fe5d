#!/usr/bin/env bash
# HTTP load: wrk against GET /api/workspace/events/version (64 connections, 10 s) with
# 200 idle event streams held open, beside nginx serving a small static JSON file on
# another loopback port in the same run. Prints both request rates, both p99 latencies,
# their ratio, and how many of the idle streams survived.
# Usage: bench/http_load.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup"; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is missing: run scripts/setup"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
backend_port=47100
clipper_port=47101
nginx_port=47102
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
worker_processes 1;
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
  wrk -t4 -c64 -d10s --latency "$1" 2>&1
}
backend_out=$(run_wrk "http://127.0.0.1:$backend_port/api/workspace/events/version")
nginx_out=$(run_wrk "http://127.0.0.1:$nginx_port/version.json")

alive=0
for p in "${streams[@]}"; do kill -0 "$p" 2>/dev/null && alive=$((alive + 1)); done
connected=$(grep -l '"type":"connected"' "$work"/stream-*.txt | wc -l)
for p in "${streams[@]}"; do kill "$p" 2>/dev/null || true; done

rate() { echo "$1" | awk '/Requests\/sec/ {print $2}'; }
p99() { echo "$1" | awk '$1 == "99%" {print $2}'; }
b_rate=$(rate "$backend_out"); n_rate=$(rate "$nginx_out")
b_p99=$(p99 "$backend_out"); n_p99=$(p99 "$nginx_out")
echo "backend: ${b_rate} req/s, p99 ${b_p99}"
echo "nginx:   ${n_rate} req/s, p99 ${n_p99}"
awk -v b="$b_rate" -v n="$n_rate" 'BEGIN { printf "rate ratio backend/nginx: %.2f\n", b / n }'
echo "idle event streams: $connected connected, $alive of 200 still open after the run"

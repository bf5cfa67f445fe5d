#!/usr/bin/env bash
# Cached page images over HTTP: 8 clients (wrk, one connection each) scroll through 200
# pages of a 300-page PDF, GET /api/pdf/:id/index/pages/:n/image, every image already in
# the page image cache; beside nginx (4 workers) serving the very same image files on
# another loopback port in the same run. Each round prints both servers' req/s, p50 and
# p99 and the ratio of the request rates.
# The goal: the backend at 0.7 or more of nginx's rate.
# Usage: bench/page_image_http.sh [build-dir]
# Environment: ROUNDS (default 3), DURATION (wrk -d, default 10s), BENCH_BACKEND_PORT,
# BENCH_CLIPPER_PORT, BENCH_NGINX_PORT (defaults 4155, 4156, 4157).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup"; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is missing: run scripts/setup"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
backend_port=${BENCH_BACKEND_PORT:-4155}
clipper_port=${BENCH_CLIPPER_PORT:-4156}
nginx_port=${BENCH_NGINX_PORT:-4157}
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
pages=200
backend_pid=
cleanup() {
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www/pages" "$work/data"
"$build/bench/page_indexing_bench" --write-pdf "$work/book.pdf"

TARNWICK_DATA_DIR="$work/data" BACKEND_PORT=$backend_port CLIPPER_PORT=$clipper_port \
  "$build/tarnwick-backend" > "$work/backend.out" 2> "$work/backend.err" &
backend_pid=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$backend_port/api/workspace/events/version" >/dev/null && break
  sleep 0.1
done
id=$(curl -sf -F "file=@$work/book.pdf" "http://127.0.0.1:$backend_port/api/resources/upload" |
  sed -n 's/.*"resource":{"id":"\([^"]*\)".*/\1/p')
[ -n "$id" ] || { echo "upload failed"; exit 1; }

# Cold pass: every page rendered once into the cache; its bytes go to nginx's root.
start=$(date +%s.%N)
for p in $(seq 1 $pages); do
  curl -sf -o "$work/www/pages/$p.img" "http://127.0.0.1:$backend_port/api/pdf/$id/index/pages/$p/image"
done
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v n=$pages 'BEGIN { printf "cold renders (one client): %d pages in %.1f s\n", n, e - s }'
type=$(curl -sf -D - -o /dev/null "http://127.0.0.1:$backend_port/api/pdf/$id/index/pages/1/image" |
  tr -d '\r' | awk -F': ' 'tolower($1) == "content-type" {print $2}')
echo "image type: $type, average size: $(du -sb "$work/www/pages" | awk -v n=$pages '{printf "%d", $1 / n}') bytes"

cat > "$work/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    default_type $type;
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work"

# Each wrk thread is one client scrolling from its own starting page, one page after
# the other, round and round.
cat > "$work/scroll.lua" <<LUA
local counter = 0
local threads = {}
function setup(thread)
  thread:set("first", counter * 25)
  counter = counter + 1
end
function init(args)
  n = first
  prefix = args[1]
  suffix = args[2] or ""
end
function request()
  n = n % $pages + 1
  return wrk.format("GET", prefix .. n .. suffix)
end
LUA

run_wrk() {
  wrk -t8 -c8 -d"$duration" --latency -s "$work/scroll.lua" "http://127.0.0.1:$1" -- "$2" "$3" 2>&1
}
rate() { echo "$1" | awk '/Requests\/sec/ {print $2}'; }
pct() { echo "$1" | awk -v k="$2" '$1 == k {print $2}'; }
for round in $(seq 1 "$rounds"); do
  b=$(run_wrk "$backend_port" "/api/pdf/$id/index/pages/" "/image")
  n=$(run_wrk "$nginx_port" "/pages/" ".img")
  errors=$(echo "$b" | awk '/Non-2xx|Socket errors/' | tr '\n' ' ')
  awk -v r="$round" -v b="$(rate "$b")" -v n="$(rate "$n")" -v b50="$(pct "$b" 50%)" -v b99="$(pct "$b" 99%)" \
      -v n50="$(pct "$n" 50%)" -v n99="$(pct "$n" 99%)" -v e="$errors" \
    'BEGIN { printf "round %d: backend %s req/s p50 %s p99 %s | nginx %s req/s p50 %s p99 %s | ratio %.2f %s\n",
             r, b, b50, b99, n, n50, n99, b / n, e }'
done

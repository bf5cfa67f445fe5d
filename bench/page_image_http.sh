#!/usr/bin/env bash
# Cached page images over HTTP: 8 clients (wrk, one connection each) scroll through 200
# pages of a 300-page PDF, GET /api/pdf/:id/index/pages/:n/image, every image already in
# the page image cache; beside nginx (4 workers) serving the very same image files on
# another loopback port in the same run. Each round prints the servers' req/s, p50 and
# p99, the ratio of the request rates and the machine's load.
# The goal: the backend at 0.7 or more of nginx's rate.
# Usage: bench/page_image_http.sh [build-dir]
# Environment: see bench/lib.sh (ROUNDS, DURATION, ports, BENCH_COMPARE_BINARY); default
# ports 4155, 4156, 4157.
bench_defaults="4155 4156 4157"
source "$(dirname "$0")/lib.sh"
build=${1:-build}
pages=200

mkdir -p "$work/www"
"$build/bench/page_indexing_bench" --write-pdf "$work/book.pdf"
bench_start_backends "$build"

# Upload the PDF to each backend; the cold pass renders every page once into its cache.
# nginx serves the first backend's bytes.
declare -A ids=()
while read -r name port; do
  id=$(curl -sf -F "file=@$work/book.pdf" "http://127.0.0.1:$port/api/resources/upload" </dev/null |
    sed -n 's/.*"resource":{"id":"\([^"]*\)".*/\1/p')
  [ -n "$id" ] || { echo "$name: upload failed"; exit 1; }
  ids[$name]=$id
  mkdir -p "$work/$name-pages"
  start=$(date +%s.%N)
  seq 1 $pages | xargs -P 4 -I{} curl -sf -o "$work/$name-pages/{}.img" \
    "http://127.0.0.1:$port/api/pdf/$id/index/pages/{}/image"
  end=$(date +%s.%N)
  awk -v n="$name" -v s="$start" -v e="$end" -v c=$pages \
    'BEGIN { printf "%s: cold renders (4 clients): %d pages in %.1f s\n", n, c, e - s }'
done < <(bench_backends)
mv "$work/backend-pages" "$work/www/pages"
type=$(curl -sf -D - -o /dev/null "http://127.0.0.1:$backend_port/api/pdf/${ids[backend]}/index/pages/1/image" |
  tr -d '\r' | awk -F': ' 'tolower($1) == "content-type" {print $2}')
echo "image type: $type, average size: $(du -sb "$work/www/pages" | awk -v n=$pages '{printf "%d", $1 / n}') bytes"
bench_start_nginx "$work/www" "$type" "sendfile on;"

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
  wrk -t8 -c8 -d"$duration" --latency -s "$work/scroll.lua" "http://127.0.0.1:$1" -- "$2" "$3" 2>&1 </dev/null
}
for round in $(seq 1 "$rounds"); do
  declare -A out=()
  while read -r name port; do
    out[$name]=$(run_wrk "$port" "/api/pdf/${ids[$name]}/index/pages/" "/image")
  done < <(bench_backends)
  nginx_out=$(run_wrk "$nginx_port" "/pages/" ".img")
  nginx_rate=$(wrk_rate "$nginx_out")
  echo "round $round (load $(load_now)):"
  while read -r name port; do bench_line "$name" "${out[$name]}" "$nginx_rate"; done < <(bench_backends)
  bench_line nginx "$nginx_out"
done

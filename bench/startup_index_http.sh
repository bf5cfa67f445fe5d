#!/usr/bin/env bash
# The start-up of the backend over HTTP at workspace size, with the index built beside the
# servers:
# 1. First start without an index on 10,000 documents and one of 10,000 blocks: the time
#    until GET /api/workspace/bootstrap first answers 200 (goal: under 5 s on 8 cores), what
#    a search issued right then answers (its total, and whether it says the index is
#    building), and the time until GET /api/index/status says "ready".
# 2. A start after a document of 20,000 blocks (among 10,000 others) was changed outside the
#    app, every block's text, with the index current otherwise: the time until the bootstrap
#    answers (goal: under 5 s) and until the index is ready.
# 3. The index database's size beside the documents' files (the whole-document files, and
#    those with the block store), after the first start.
# Printed beside them: the load average before and after, and the fsync floor (the median
# time of a 4 KiB write and fsync in the folder the workspaces live in).
#
# Usage: bench/startup_index_http.sh BINARY [INDEX_BENCH]
# BINARY is the backend (build/tarnwick-backend); INDEX_BENCH is build/bench/
# workspace_index_bench (default: beside BINARY), which makes the workspaces.
# Environment: ROUNDS (default 3), PARTS (default "1 2": which of the two starts to
# measure; the size comes with 1), BENCH_BACKEND_PORT, BENCH_CLIPPER_PORT (defaults 47120,
# 47121), BENCH_DIR (default /tmp; the workspaces are removed at the end).
set -euo pipefail
[ $# -ge 1 ] || { sed -n '2,22p' "$0"; exit 1; }
binary=$(realpath "$1")
maker=$(realpath "${2:-$(dirname "$binary")/bench/workspace_index_bench}")
rounds=${ROUNDS:-3}
parts=${PARTS:-1 2}
port=${BENCH_BACKEND_PORT:-47120}
clipper=${BENCH_CLIPPER_PORT:-47121}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/tarnwick-startup-bench-XXXXXX")
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"' EXIT

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }
url() { echo "http://127.0.0.1:$port$1"; }

start() {  # dir: starts the backend on it
  TARNWICK_DATA_DIR=$1 BACKEND_PORT=$port CLIPPER_PORT=$clipper DISABLE_PDF=1 "$binary" >/dev/null 2>&1 &
  pid=$!
}
stop() {
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}
wait_bootstrap() {  # -> seconds since $1 when the bootstrap first answers 200
  for _ in $(seq 1 30000); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$(url /api/workspace/bootstrap)")" = 200 ] && break
    sleep 0.01
  done
  since "$1"
}
wait_ready() {  # -> seconds since $1 when the index status says ready
  for _ in $(seq 1 60000); do
    curl -s "$(url /api/index/status)" | grep -q '"state":"ready"' && break
    sleep 0.05
  done
  since "$1"
}
search() {  # -> "total N" and the index state the reply names, if any
  curl -s "$(url '/api/search/v2?q=Document%209999')" |
    python3 -c 'import json,sys; j=json.load(sys.stdin); print("total", j.get("total"), "index", j.get("index", {}).get("state", "-"))'
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

fsync_floor() {
  python3 - "$work" <<'EOF'
import os, statistics, sys, time
path = os.path.join(sys.argv[1], "fsync-probe")
times = []
with open(path, "wb") as f:
    for _ in range(200):
        t = time.perf_counter()
        f.write(b"x" * 4096)
        f.flush()
        os.fsync(f.fileno())
        times.append(time.perf_counter() - t)
os.remove(path)
print(f"{statistics.median(times) * 1000:.3f} ms")
EOF
}

echo "commit $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "fsync floor (4 KiB write + fsync, median of 200): $(fsync_floor)"

# 1. First start without an index.
if [[ " $parts " == *" 1 "* ]]; then
"$maker" --make-workspace "$work/first" 10000 10000 >/dev/null
boots=() readies=()
for r in $(seq 1 "$rounds"); do
  rm -rf "$work/run" && cp -a "$work/first" "$work/run"
  t0=$(now)
  start "$work/run"
  b=$(wait_bootstrap "$t0")
  s=$(search)
  ready=$(wait_ready "$t0")
  after=$(search)
  stop
  boots+=("$b") readies+=("$ready")
  echo "first start round $r: bootstrap ${b}s (search then: $s), index ready ${ready}s (search then: $after) (load $(cut -d' ' -f1 /proc/loadavg))"
done
echo "first start, 10,000 documents + one of 10,000 blocks, no index: bootstrap median $(median "${boots[@]}")s, index ready median $(median "${readies[@]}")s"
db=$(du -cb "$work/run/indexes/"workspace.db* | tail -1 | cut -f1)
whole=$(find "$work/run" -path "$work/run/notes" -prune -o -name '*.json' -path "$work/run/notebook-*" -print0 | du -cb --files0-from=- | tail -1 | cut -f1)
store=$(du -sb "$work/run/notes" | cut -f1)
echo "index database $((db / 1048576)) MiB; whole-document files $((whole / 1048576)) MiB (x$(echo "scale=2; $db / $whole" | bc)); with the block store $(((whole + store) / 1048576)) MiB (x$(echo "scale=2; $db / ($whole + $store)" | bc))"
rm -rf "$work/first" "$work/run"
fi

# 2. A start after a 20,000-block document changed outside the app.
if [[ " $parts " == *" 2 "* ]]; then
big=$("$maker" --make-workspace "$work/changed" 10000 20000)
start "$work/changed"
t0=$(now)
wait_ready "$t0" >/dev/null
stop
boots=() readies=()
for r in $(seq 1 "$rounds"); do
  "$maker" --change-document "$work/changed" "$big"
  t0=$(now)
  start "$work/changed"
  b=$(wait_bootstrap "$t0")
  ready=$(wait_ready "$t0")
  stop
  boots+=("$b") readies+=("$ready")
  echo "changed-outside round $r: bootstrap ${b}s, index ready ${ready}s (load $(cut -d' ' -f1 /proc/loadavg))"
done
echo "start after a 20,000-block document changed outside (10,000 others): bootstrap median $(median "${boots[@]}")s, index ready median $(median "${readies[@]}")s"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

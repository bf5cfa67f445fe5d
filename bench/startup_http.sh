#!/usr/bin/env bash
# Start-up to the first answer: the time from starting the backend on a data directory
# whose index is current until GET /api/workspace/events/version first answers 200; the
# backend is then stopped with SIGTERM. Each round starts every given binary once, in
# turn, so before/after pairs share the machine's load; the medians and the load average
# follow. The goal: under 5 s on 10,000 documents with one of 10,000 blocks.
#
# Usage: bench/startup_http.sh BINARY:DATA_DIR [BINARY:DATA_DIR ...]
# Give each binary a data directory of its own (copies of one workspace): a binary whose
# index lacks another's tables drops their records. One such workspace is the one
# `build/bench/workspace_index_bench --benchmark_filter=BM_WholeReindex` writes to
# /tmp/tarnwick-index-bench-* (10,000 small documents and one of 10,000 blocks, indexed);
# remove it when done. The first start of a binary on a directory is a warm-up and is
# not counted.
# Environment: ROUNDS (default 5), BENCH_BACKEND_PORT, BENCH_CLIPPER_PORT (defaults 47110,
# 47111).
set -euo pipefail
[ $# -ge 1 ] || { sed -n '2,17p' "$0"; exit 1; }
rounds=${ROUNDS:-5}
port=${BENCH_BACKEND_PORT:-47110}
clipper=${BENCH_CLIPPER_PORT:-47111}
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true' EXIT

once() {  # binary dir -> seconds
  local t0 t1
  t0=$(date +%s.%N)
  TARNWICK_DATA_DIR=$2 BACKEND_PORT=$port CLIPPER_PORT=$clipper "$1" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 12000); do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/workspace/events/version")" = 200 ]; then
      break
    fi
    sleep 0.01
  done
  t1=$(date +%s.%N)
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  echo "$t1 - $t0" | bc
}

declare -A times
for pair in "$@"; do once "${pair%%:*}" "${pair#*:}" >/dev/null; done
for r in $(seq 1 "$rounds"); do
  line="round $r:"
  for pair in "$@"; do
    t=$(once "${pair%%:*}" "${pair#*:}")
    times[$pair]="${times[$pair]:-} $t"
    line="$line $(basename "${pair%%:*}") ${t}s"
  done
  echo "$line (load $(cut -d' ' -f1 /proc/loadavg))"
done
for pair in "$@"; do
  median=$(printf '%s\n' ${times[$pair]} | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}')
  echo "$(basename "${pair%%:*}") on ${pair#*:}: median ${median}s over $rounds starts"
done

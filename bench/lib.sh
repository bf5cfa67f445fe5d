# Set-up shared by the HTTP load scripts (sourced, not run): a temporary work folder
# removed on exit, nginx with 4 workers, the backend (and, for a before/after pair in one
# run, a second backend binary), wrk, and helpers that read wrk's figures.
#
# A script names its default ports (backend, clipper, nginx), then sources this file:
#   bench_defaults="47100 47101 47102"
#   source "$(dirname "$0")/lib.sh"
# Environment read here: ROUNDS (default 3), DURATION (wrk -d, default 10s),
# BENCH_BACKEND_PORT, BENCH_CLIPPER_PORT, BENCH_NGINX_PORT, and BENCH_COMPARE_BINARY: a
# second backend binary (an older build, say) measured beside the first in every round,
# on BENCH_COMPARE_PORT and BENCH_COMPARE_CLIPPER_PORT (default: the backend ports + 10).

set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup"; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is missing: run scripts/setup"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

: "${bench_defaults:?set bench_defaults before sourcing bench/lib.sh}"
read -r default_backend default_clipper default_nginx <<<"$bench_defaults"
backend_port=${BENCH_BACKEND_PORT:-$default_backend}
clipper_port=${BENCH_CLIPPER_PORT:-$default_clipper}
nginx_port=${BENCH_NGINX_PORT:-$default_nginx}
compare_binary=${BENCH_COMPARE_BINARY:-}
compare_port=${BENCH_COMPARE_PORT:-$((backend_port + 10))}
compare_clipper_port=${BENCH_COMPARE_CLIPPER_PORT:-$((clipper_port + 10))}
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}

work=$(mktemp -d /tmp/tarnwick-http-bench-XXXXXX)
# nginx's workers run as an unprivileged user: without this every file answers 403.
chmod 755 "$work"
bench_pids=()
bench_cleanup() {
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

# bench_start_nginx ROOT DEFAULT_TYPE [DIRECTIVE...]: nginx with BENCH_NGINX_WORKERS (4) workers and no access
# log, serving ROOT on nginx_port; each DIRECTIVE (say "sendfile on;") goes into http {}.
bench_start_nginx() {
  local root=$1 type=$2
  shift 2
  {
    echo "worker_processes ${BENCH_NGINX_WORKERS:-4};"
    echo "pid $work/nginx.pid;"
    echo "error_log $work/nginx-error.log;"
    echo "events { worker_connections 1024; }"
    echo "http {"
    echo "  access_log off;"
    for d in "$@"; do echo "  $d"; done
    echo "  server {"
    echo "    listen 127.0.0.1:$nginx_port;"
    echo "    root $root;"
    echo "    default_type $type;"
    echo "  }"
    echo "}"
  } >"$work/nginx.conf"
  "$nginx_bin" -c "$work/nginx.conf" -p "$work"
}

# bench_start_backend NAME BINARY PORT CLIPPER_PORT [VAR=VALUE...]: starts a backend on a
# data folder of its own ($work/NAME-data, its output in $work/NAME.out and .err) and
# waits until it answers.
bench_start_backend() {
  local name=$1 binary=$2 port=$3 clipper=$4
  shift 4
  mkdir -p "$work/$name-data"
  env TARNWICK_DATA_DIR="$work/$name-data" BACKEND_PORT="$port" CLIPPER_PORT="$clipper" "$@" \
    "$binary" >"$work/$name.out" 2>"$work/$name.err" &
  bench_pids+=($!)
  for _ in $(seq 1 100); do
    curl -sf "http://127.0.0.1:$port/api/workspace/events/version" >/dev/null && return 0
    sleep 0.1
  done
  echo "$name did not start:" >&2
  cat "$work/$name.err" >&2
  exit 1
}

# The backends a round measures: "name port" pairs, the build under test first.
bench_backends() {
  echo "backend $backend_port"
  [ -n "$compare_binary" ] && echo "compare $compare_port"
  return 0
}

# bench_start_backends BUILD_DIR [VAR=VALUE...]: the build's backend, and the compared
# binary when one is given.
bench_start_backends() {
  local build=$1
  shift
  bench_start_backend backend "$build/tarnwick-backend" "$backend_port" "$clipper_port" "$@"
  if [ -n "$compare_binary" ]; then
    bench_start_backend compare "$compare_binary" "$compare_port" "$compare_clipper_port" "$@"
  fi
}

wrk_rate() { echo "$1" | awk '/Requests\/sec/ {print $2}'; }
# wrk_pct OUTPUT 50%|99%...
wrk_pct() { echo "$1" | awk -v k="$2" '$1 == k {print $2}'; }
wrk_errors() { echo "$1" | awk '/Non-2xx|Socket errors/' | tr '\n' ' '; }
load_now() { cut -d' ' -f1 /proc/loadavg; }

# bench_line NAME WRK_OUTPUT [NGINX_RATE]: one server's figures of a round.
bench_line() {
  local name=$1 out=$2 nginx_rate=${3:-}
  awk -v n="$name" -v r="$(wrk_rate "$out")" -v p50="$(wrk_pct "$out" 50%)" -v p99="$(wrk_pct "$out" 99%)" \
      -v base="$nginx_rate" -v e="$(wrk_errors "$out")" \
    'BEGIN { printf "  %-8s %10s req/s  p50 %8s  p99 %8s", n, r, p50, p99
             if (base != "") printf "  ratio %.2f", r / base
             if (e != "") printf "  %s", e
             printf "\n" }'
}

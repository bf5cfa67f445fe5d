#!/usr/bin/env bash
# Two exchange routes over HTTP, each backend on a data folder of its own:
# - POST /api/export/pdf of a short document: the first export of the process (which
#   starts the browser), then ROUNDS more, one after another;
# - PUT /api/agent/history with a history of about 24 MB (30 earlier conversations of
#   200 messages each), ROUNDS times: the time and the size of the reply.
# The machine's load is printed beside each figure. The goals: a second export under 3 s;
# the history PUT without re-encoding what it was sent more than once.
# Usage: bench/export_history_http.sh [build-dir]
# Environment: see bench/lib.sh (ROUNDS, ports, BENCH_COMPARE_BINARY: an older build
# measured beside this one); default ports 47200, 47201, 47202.
bench_defaults="47200 47201 47202"
source "$(dirname "$0")/lib.sh"
build=${1:-build}

bench_start_backends "$build" DISABLE_PDF=1

python3 - "$work/history.json" <<'PY'
import json, sys
text = ("A line of an answer with some words in it, 中文 too. " * 80)[:4000]
conv = lambda i: {"id": f"c{i}", "title": f"conversation {i}", "updatedAt": "2026-12-17T12:00:00Z",
                  "messages": [{"role": "user" if j % 2 == 0 else "assistant", "content": text} for j in range(200)]}
body = {"messages": conv(0)["messages"][:40], "conversations": [conv(i) for i in range(30)]}
open(sys.argv[1], "w").write(json.dumps(body, ensure_ascii=False))
PY
echo "history body: $(stat -c %s "$work/history.json") bytes"

export_once() {
  curl -s -o "$work/out.pdf" -w '%{http_code} %{time_total}' -X POST -H 'Content-Type: application/json' \
    --data "{\"docId\":\"$2\"}" "http://127.0.0.1:$1/api/export/pdf"
}

declare -A docs=()
while read -r name port; do
  docs[$name]=$(curl -s -X POST -H 'Content-Type: application/json' \
    --data '{"markdown":"# Short\n\nA paragraph of text.\n\n- one\n- two\n","title":"Short"}' \
    "http://127.0.0.1:$port/api/import/markdown" | jq -r .doc.id)
  echo "$name first export: $(export_once "$port" "${docs[$name]}") s (load $(load_now))"
done < <(bench_backends)

for round in $(seq 1 "$rounds"); do
  echo "round $round (load $(load_now)):"
  while read -r name port; do
    e=$(export_once "$port" "${docs[$name]}")
    h=$(curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_download}' -X PUT \
      -H 'Content-Type: application/json' --data-binary @"$work/history.json" \
      "http://127.0.0.1:$port/api/agent/history")
    read -r hc ht hs <<<"$h"
    printf '  %-8s next export %s s   history PUT %s %s s, reply %s bytes\n' "$name" "$e" "$hc" "$ht" "$hs"
  done < <(bench_backends)
done

#!/usr/bin/env bash
# Plan recovery from a 256 MiB synthetic Codex transcript whose plan turn is its last, so that
# the whole file is read: wall time against `wc -l` on the same (cached) file, goal at most 3
# times; and peak resident memory, goal at most twice the longest line plus 16 MiB.
# Usage: bench/plan_recovery.sh BUILD_DIR [RUNS] [MIB]
set -euo pipefail
build=$(cd "$1" && pwd)
runs=${2:-11}
mib=${3:-256}
bench=$build/bench/tovelin_bench_plan_recovery

work=$(mktemp -d "${TMPDIR:-/tmp}/tovelin-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
transcript=$work/rollout.jsonl
longest=$("$bench" generate "$transcript" "$mib")
size=$(stat -c %s "$transcript")
"$bench" recover "$transcript" >/dev/null  # fails loudly if nothing is recovered

# Median wall times in seconds, from alternating runs on a file already in the page cache.
if command -v hyperfine >/dev/null; then
  hyperfine --style none --warmup 2 --runs "$runs" --export-csv "$work/times.csv" \
    "wc -l $transcript" "$bench recover $transcript" >/dev/null
  wc_s=$(awk -F, 'NR == 2 { print $4 }' "$work/times.csv")
  recover_s=$(awk -F, 'NR == 3 { print $4 }' "$work/times.csv")
else
  cat "$transcript" >/dev/null
  wc_times=() recover_times=()
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    wc -l "$transcript" >/dev/null
    wc_times+=($(($(date +%s%N) - start)))
    start=$(date +%s%N)
    "$bench" recover "$transcript" >/dev/null
    recover_times+=($(($(date +%s%N) - start)))
  done
  median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)] / 1e9}'; }
  wc_s=$(median "${wc_times[@]}")
  recover_s=$(median "${recover_times[@]}")
fi
awk -v r="$recover_s" -v w="$wc_s" -v s="$size" -v n="$runs" 'BEGIN{
  printf "plan recovery, %.0f MiB transcript: median %.1f ms over %d runs (%.2f GB/s); wc -l: %.1f ms; ratio %.2f (goal <= 3)\n",
    s/1048576, r*1e3, n, s/r/1e9, w*1e3, r/w }'

peak_kb=$(/usr/bin/time -f %M "$bench" recover "$transcript" 2>&1 >/dev/null | tail -n1)
printf '%s\n' '{"type":"session_meta","payload":{"id":"bench-session"}}' \
  '{"type":"turn_context","payload":{"turn_id":"bench-turn-last","collaboration_mode":{"mode":"plan"}}}' \
  '{"type":"response_item","payload":{"type":"message","role":"assistant","phase":"final_answer","content":[{"type":"output_text","text":"<proposed_plan>\n1.\n</proposed_plan>\n"}]}}' \
  >"$work/tiny.jsonl"
base_kb=$(/usr/bin/time -f %M "$bench" recover "$work/tiny.jsonl" 2>&1 >/dev/null | tail -n1)
awk -v p="$peak_kb" -v b="$base_kb" -v l="$longest" 'BEGIN{
  printf "peak RSS: %.1f MiB (%.1f MiB on a three-line transcript); longest line %.2f MiB; goal <= %.1f MiB\n",
    p/1024, b/1024, l/1048576, (2*l + 16*1048576)/1048576 }'

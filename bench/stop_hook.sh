#!/usr/bin/env bash
# `hooks codex stop` with an event that has nothing to deliver (Codex runs the hook after
# every turn, most of them not worth a document) against the program's own `version`:
# ratio of the median wall times, goal at most 1.2.
# Usage: bench/stop_hook.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "$1" && pwd)
runs=${2:-51}
cli=$build/apps/cli/lumora-tovelin

work=$(mktemp -d "${TMPDIR:-/tmp}/tovelin-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME=$work/config CODEX_HOME=$work/codex
mkdir -p "$CODEX_HOME"
event=$work/event.json
printf '{"hook_event_name":"Notification","session_id":"s","turn_id":"t"}' >"$event"
out=$("$cli" hooks codex stop <"$event")
if [ "$out" != "{}" ]; then
  echo "hooks codex stop printed ${out@Q} instead of {}" >&2
  exit 1
fi

# Rounds of both commands in turn, so that a change in the machine's load between the two
# series does not end up in the ratio; the shell that applies the redirection is timed on its
# own and subtracted by hyperfine.
rounds=5
per_round=$(((runs + rounds - 1) / rounds))
for ((r = 0; r < rounds; r++)); do
  hyperfine --style none --warmup 3 --runs "$per_round" --export-csv "$work/round$r.csv" \
    "$cli hooks codex stop <$event" "$cli version" >/dev/null 2>&1
done
# Column 4 is the median; the rows of each round are the hook, then version.
awk -F, -v n="$((per_round * rounds))" '
  FNR == 2 { hook[++r] = $4 } FNR == 3 { version[r] = $4 }
  function median(a, k,   i, j, t, b) {
    for (i = 1; i <= k; i++) b[i] = a[i]
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (b[j] < b[i]) { t = b[i]; b[i] = b[j]; b[j] = t }
    return b[int((k + 1) / 2)]
  }
  END {
    for (i = 1; i <= r; i++) ratio[i] = hook[i] / version[i]
    printf "hooks codex stop with nothing to deliver: median %.2f ms over %d runs; version: %.2f ms; ratio %.2f (median of %d rounds; goal <= 1.2)\n",
      median(hook, r) * 1e3, n, median(version, r) * 1e3, median(ratio, r), r }' "$work"/round*.csv

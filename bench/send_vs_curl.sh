#!/usr/bin/env bash
# `lumora-tovelin send --file` of a 1 MiB UTF-8 file against curl posting the same body with the
# same headers to the same sandbox endpoint, in alternating runs; prints the ratio of the
# median wall times (goal: at most 1.2), and the program's peak resident memory for that send
# against its own `version` (goal: at most 8 MiB more).
# Usage: bench/send_vs_curl.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "$1" && pwd)
runs=${2:-21}
port=$(sed -n 's/^TOVELIN_SANDBOX_PORT:STRING=//p' "$build/CMakeCache.txt")
cli=$build/apps/cli/lumora-tovelin-sandboxed
origin=http://127.0.0.1:$port

work=$(mktemp -d "${TMPDIR:-/tmp}/tovelin-bench-XXXXXX")
sandbox_pid=
cleanup() {
  set +e
  if [ -n "$sandbox_pid" ]; then
    kill "$sandbox_pid" 2>/dev/null
    wait "$sandbox_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work XDG_CONFIG_HOME=$work/config

mkfifo "$work/ready"
"$build/apps/sandbox/tovelin-sandbox" --listen "127.0.0.1:$port" --approve auto \
  --device-interval 1 --data "$work/data" >"$work/ready" 2>/dev/null &
sandbox_pid=$!
read -r -t 10 _ <"$work/ready"
"$cli" login --device --credential-store file >/dev/null

# Exactly 1 MiB of UTF-8 prose: whole lines with a few non-ASCII letters, then ASCII padding.
line='Über den Fluss und in die Wälder, a line of prose for the benchmark.'
size=$((1 << 20))
lines=$((size / (${#line} + 3)))  # two letters take two bytes each, plus the newline
for ((i = 0; i < lines; i++)); do printf '%s\n' "$line"; done >"$work/doc.md"
pad=$((size - $(stat -c %s "$work/doc.md")))
head -c "$pad" /dev/zero | tr '\0' x >>"$work/doc.md"

# The body the program sends for this file (only line breaks need escaping in it) and the
# stored access token.
# The header goes through a file, so that the token never stands on a command line.
token=$(sed -n 's/.*"accessToken":"\([^"]*\)".*/\1/p' "$work"/config/lumora-tovelin/credentials/file/*.json)
printf 'Authorization: Bearer %s\n' "$token" >"$work/auth.header"
body=$work/body.json
{
  printf '{"content":"'
  awk 'BEGIN { ORS = "" } NR > 1 { print "\\n" } { print }' "$work/doc.md"
  printf '","title":"doc","ttlSeconds":259200}'
} >"$body"

now_ns() { date +%s%N; }
cli_times=() curl_times=()
for ((i = 0; i < runs; i++)); do
  start=$(now_ns)
  "$cli" send --file "$work/doc.md" >/dev/null
  cli_times+=($(($(now_ns) - start)))
  start=$(now_ns)
  curl -fsS -o /dev/null -X POST "$origin/api/documents" \
    -H "@$work/auth.header" -H "Content-Type: application/json" \
    -H "Idempotency-Key: $(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" \
    -H "Expect:" --data-binary "@$body"
  curl_times+=($(($(now_ns) - start)))
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
cli_median=$(median "${cli_times[@]}")
curl_median=$(median "${curl_times[@]}")
awk -v a="$cli_median" -v b="$curl_median" -v n="$runs" 'BEGIN{
  printf "send --file 1 MiB: median %.1f ms over %d runs; curl: median %.1f ms; ratio %.2f (goal <= 1.2)\n",
    a/1e6, n, b/1e6, a/b }'

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n1; }
send_kb=$(peak "$cli" send --file "$work/doc.md")
version_kb=$(peak "$cli" version)
awk -v s="$send_kb" -v v="$version_kb" 'BEGIN{
  printf "peak RSS: send %.1f MiB, version %.1f MiB, difference %.1f MiB (goal <= 8)\n",
    s/1024, v/1024, (s-v)/1024 }'

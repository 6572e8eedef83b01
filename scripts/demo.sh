#!/usr/bin/env bash
# The main job end to end on this machine: installs what is missing, builds, starts the local
# sandbox service on its loopback port with a throw-away data directory, signs in with the
# device flow (the sandbox approves at once), sends a markdown file and a line of standard
# input, and fetches the stored document back. Everything it makes is removed on the way out,
# and the user's own settings and keyring are never touched (a private HOME, the file store).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target lumora-tovelin-sandboxed tovelin-sandbox >/dev/null
port=$(sed -n 's/^TOVELIN_SANDBOX_PORT:STRING=//p' "$build/CMakeCache.txt")
cli=$PWD/$build/apps/cli/lumora-tovelin-sandboxed
sandbox=$PWD/$build/apps/sandbox/tovelin-sandbox

work=$(mktemp -d "${TMPDIR:-/tmp}/tovelin-demo-XXXXXX")
sandbox_pid=
signed_in=
cleanup() {
  set +e
  if [ -n "$signed_in" ]; then
    echo
    echo "\$ lumora-tovelin logout"
    "$cli" logout
  fi
  if [ -n "$sandbox_pid" ]; then
    kill "$sandbox_pid" 2>/dev/null
    wait "$sandbox_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/config
mkdir -m 0700 "$HOME"

run() {
  echo
  echo "\$ lumora-tovelin $*"
  "$cli" "$@"
}

# The sandbox says where it listens on its first line, once it is ready.
mkfifo "$work/ready"
"$sandbox" --listen "127.0.0.1:$port" --approve auto --device-interval 1 --data "$work/data" \
  >"$work/ready" 2>"$work/sandbox.log" &
sandbox_pid=$!
if ! read -r -t 10 line <"$work/ready"; then
  echo "the sandbox did not start; its log:" >&2
  cat "$work/sandbox.log" >&2
  exit 1
fi
echo "$line"

run login --device --credential-store file
signed_in=1

cat >"$work/notes.md" <<'NOTES'
# Reading list

- The sandbox keeps this document for three days.
- It was sent with `lumora-tovelin send --file notes.md`.
NOTES
run send --file "$work/notes.md" | tee "$work/sent"
document=$(sed -n 's/^Document: //p' "$work/sent")

echo
echo "\$ echo 'A line from standard input' | lumora-tovelin send --stdin --title 'From stdin' --ttl 1h"
echo 'A line from standard input' | "$cli" send --stdin --title 'From stdin' --ttl 1h

run auth status

echo
echo "The stored document, fetched back from $document:"
curl -fsS "$document"

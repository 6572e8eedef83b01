#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a real gnome-keyring-daemon whose login
# keyring is unlocked with a test password, so that tests reach a real Secret Service without
# touching the user's own keyring. TOVELIN_TEST_KEYRING=1 tells the tests that it is there.
set -euo pipefail
if [ "${TOVELIN_TEST_SESSION:-}" = 1 ]; then exec "$@"; fi
keyring_home=$(mktemp -d "${TMPDIR:-/tmp}/tovelin-keyring-XXXXXX")
trap 'rm -rf "$keyring_home"' EXIT
export TOVELIN_KEYRING_HOME=$keyring_home
# Nothing of a desktop session's own keyring may be found or taken over.
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
export XDG_RUNTIME_DIR=$keyring_home/run
mkdir -m 0700 "$XDG_RUNTIME_DIR"
dbus-run-session -- bash -c '
  set -euo pipefail
  # The daemon keeps its keyrings under its own HOME, away from the real one.
  eval "$(printf %s test-password | HOME=$TOVELIN_KEYRING_HOME XDG_DATA_HOME=$TOVELIN_KEYRING_HOME/data \
    gnome-keyring-daemon --unlock --components=secrets)"
  export TOVELIN_TEST_KEYRING=1 TOVELIN_TEST_SESSION=1
  exec "$@"
' with-test-session "$@" 2> >(grep -v "Failed to set fd limit" >&2)

#!/usr/bin/env bash
# The one command that checks everything: installs what is missing, builds, runs every test
# (unit, integration and end-to-end), then builds again with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the unit tests there, and last runs each fuzz target
# briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=2
build=${BUILD_DIR:-build}
asan=${ASAN_BUILD_DIR:-build-asan}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVELIN_WERROR=ON
cmake --build "$build" -j "$jobs"
# The tests reach a real Secret Service in a private D-Bus session.
session=scripts/with-test-session.sh
"$session" ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300

# The Debian package, built from a Release tree of its own and tried in a throw-away root.
bash packaging/package_test.sh

cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVELIN_WERROR=ON -DTOVELIN_SANITIZE=ON
cmake --build "$asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp" \
  "$session" ctest --test-dir "$asan" -j "$jobs" -L unit --output-on-failure --timeout 300

# Every parser of outside input under libFuzzer for a few seconds from its seed corpus, so that
# the targets keep building and every seed keeps passing.
bash scripts/fuzz.sh 3

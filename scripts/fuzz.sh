#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each one for SECONDS (default 60),
# starting from a scratch copy of its seed corpus so that the work tree is never written.
# Fails when any target finds a crash, a sanitizer report, a broken property or a hang; the
# input that did it is kept under the build directory's artifacts/ folder.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# FUZZ_BUILD_DIR (default build-fuzz) is the build tree; FUZZ_ARGS adds libFuzzer options
# (e.g. FUZZ_ARGS="-runs=10000000" or "-jobs=2 -workers=2").
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${FUZZ_BUILD_DIR:-build-fuzz}
compiler=${FUZZ_CXX:-clang++-19}

if ! command -v "$compiler" >/dev/null; then
  echo "fuzz: $compiler is missing; scripts/install-deps.sh installs it" >&2
  exit 1
fi
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# Only the libraries the targets reach are built: no tests, no programs. A fixed build time
# keeps the build settings object, and so every target, from being remade by each configure.
SOURCE_DATE_EPOCH=0 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$compiler" \
  -DTOVELIN_FUZZ=ON -DTOVELIN_BUILD_TESTS=OFF -DTOVELIN_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j 2 --target tovelin_fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts="$PWD/$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  program="$build/fuzz/fuzz_$target"
  if [ ! -x "$program" ] || [ ! -d "fuzz/corpus/$target" ]; then
    echo "fuzz: no target or seed corpus named $target" >&2
    failed+=("$target")
    continue
  fi
  mkdir -p "$scratch/$target" "$artifacts/$target"
  cp -R "fuzz/corpus/$target/." "$scratch/$target/"
  log="$scratch/$target.log"
  # shellcheck disable=SC2086 # FUZZ_ARGS is a list of options
  if "$program" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target/" ${FUZZ_ARGS:-} "$scratch/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    echo "fuzz: $target: ${runs:-?} runs at ${rate:-?}/s, nothing found"
  else
    echo "fuzz: $target FAILED; the last of its log:" >&2
    tail -n 60 "$log" >&2
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs kept in $artifacts)" >&2
  exit 1
fi

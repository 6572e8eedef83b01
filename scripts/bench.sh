#!/usr/bin/env bash
# Benchmarks; never run by the tests. Builds an optimised tree of its own and runs each
# benchmark in bench/ against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVELIN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target lumora-tovelin lumora-tovelin-sandboxed tovelin-sandbox \
  tovelin_bench_plan_recovery >/dev/null
bash bench/send_vs_curl.sh "$build" "${BENCH_RUNS:-21}"
bash bench/plan_recovery.sh "$build" "${BENCH_RUNS:-21}"
bash bench/stop_hook.sh "$build" "$((${BENCH_RUNS:-21} * 3))"

#!/usr/bin/env bash
# Builds the benchmark (Release, -DMORVANE_BENCH=ON) into build-bench and runs
# it: kernel samples/s per target, the memory bound, morvane-train end to end
# and its peak memory. Pin it to one quiet core for steady figures, e.g.
#   MORVANE_BENCH_CPU=7 scripts/bench.sh
# Extra arguments go to the benchmark (for example --benchmark_repetitions=3,
# or --sections=members,threads for the per-member timings and morvane-train
# per thread count alone). MORVANE_BENCH_BASELINE=<another build's
# morvane-train> puts that build beside this one in the thread table.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DMORVANE_BENCH=ON -DMORVANE_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target morvane-bench morvane-train
if [[ -n "${MORVANE_BENCH_CPU:-}" ]]; then
  exec taskset -c "$MORVANE_BENCH_CPU" build-bench/morvane-bench "$@"
fi
exec build-bench/morvane-bench "$@"

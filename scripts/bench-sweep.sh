#!/usr/bin/env bash
# The sweep's layout benchmark: one sweep of 8 runs (8 seeds of one
# configuration) run as 8x1, 4x2, 2x4 and 1x8 (jobs x threads per run), each
# in a fresh folder; prints the total samples/s of each layout, the figure
# that chooses `sweep run`'s default. Not part of the tests.
#   bash scripts/bench-sweep.sh [RECORDS] [EPOCHS]    (default 6000 records, 1 epoch)
set -euo pipefail
cd "$(dirname "$0")/.."
records=${1:-6000}
epochs=${2:-1}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target morvane-tool >/dev/null
tool=$PWD/build/morvane-tool
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" synth --out "$work/data.mvd" --count "$records" --seed 1 >/dev/null
echo "8 runs of $records records x $epochs epochs on $(nproc) CPUs"
for layout in 8x1 4x2 2x4 1x8; do
  jobs=${layout%x*}
  threads=${layout#*x}
  sweep=$work/sweep-$layout
  "$tool" sweep plan --input "$work/data.mvd" --out "$sweep" --epochs "$epochs" --seeds 1,2,3,4,5,6,7,8 >/dev/null
  start=$(date +%s.%N)
  "$tool" sweep run "$sweep" --jobs "$jobs" --threads "$threads" >/dev/null
  end=$(date +%s.%N)
  # Samples trained: the "trained" count of every epoch line of every run.
  trained=$(cat "$sweep"/runs/*/metrics.jsonl | grep -o '"type":"epoch","epoch":[0-9]*,"trained":[0-9]*' |
    awk -F: '{ total += $NF } END { print total + 0 }')
  awk -v layout="$layout" -v trained="$trained" -v start="$start" -v end="$end" 'BEGIN {
    printf "%s (jobs x threads): %8.1f s  %9.1f samples/s in total\n", layout, end - start, trained / (end - start) }'
done

#!/usr/bin/env bash
# The search's budget: the same 9 log-uniform learning rates trained every one
# to its end (a grid) and halved at rungs (synchronous, reduction 3), on one
# synthetic file; prints the epochs each trained, their fraction, the time,
# and each one's best configuration with its mean validation loss. Not part
# of the tests.
#   bash scripts/bench-halving.sh [RECORDS] [EPOCHS] [RUNGS]   (default 3000 records, 6 epochs, rungs 1,3)
set -euo pipefail
cd "$(dirname "$0")/.."
records=${1:-3000}
epochs=${2:-6}
rungs=${3:-1,3}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target morvane-tool >/dev/null
tool=$PWD/build/morvane-tool
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" synth --out "$work/data.mvd" --count "$records" --seed 1 --noise 1.0 >/dev/null
space=(--sample learning-rate=log-uniform:1e-5:1e-1 --samples 9 --sample-seed 1 --epochs "$epochs")
echo "9 learning rates, $records records, $epochs epochs, $(nproc) CPUs"
for search in grid halved; do
  sweep=$work/$search
  extra=()
  [ "$search" = halved ] && extra=(--rungs "$rungs" --reduction 3)
  "$tool" sweep plan --input "$work/data.mvd" --out "$sweep" "${space[@]}" "${extra[@]}" >/dev/null
  start=$(date +%s.%N)
  "$tool" sweep run "$sweep" >/dev/null
  end=$(date +%s.%N)
  trained=$(cat "$sweep"/runs/*/metrics.jsonl | grep -c '"type":"epoch"')
  best=$("$tool" sweep report "$sweep" --csv | awk -F, 'NR == 2 { print "config " $2 ", learning rate " $4 ", mean validation loss " $7 }')
  awk -v search="$search" -v trained="$trained" -v all=$((9 * epochs)) -v start="$start" -v end="$end" -v best="$best" 'BEGIN {
    printf "%-6s %3d of %d epochs (%5.1f%%) %7.1f s   best: %s\n", search, trained, all, 100 * trained / all, end - start, best }'
done

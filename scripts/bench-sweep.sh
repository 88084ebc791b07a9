#!/usr/bin/env bash
# The sweep's layout benchmark: one sweep of RUNS runs (seeds of one
# configuration) run in each layout `sweep run` would measure on this machine
# (jobs x threads per run: for each divisor of the CPUs and each power of two
# up to them as the threads, as many runs as fit), each in a fresh folder;
# prints the total samples/s of each layout side by side (over the sweep's
# wall time: train's start, validation and saves included), the fastest, and
# then what `sweep run` picks from its own short measurement and the total it
# reaches with it. Not part of the tests.
#   bash scripts/bench-sweep.sh [RECORDS] [EPOCHS] [RUNS] [BATCH]
#   (default 6000 records, 1 epoch, 8 runs, batch size 1: per-sample steps)
set -euo pipefail
cd "$(dirname "$0")/.."
records=${1:-6000}
epochs=${2:-1}
runs=${3:-8}
batch=${4:-1}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target morvane-tool >/dev/null
tool=$PWD/build/morvane-tool
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" synth --out "$work/data.mvd" --count "$records" --seed 1 >/dev/null
cpus=$(nproc)
seeds=$(seq -s, 1 "$runs")

# The candidates, as tools/sweep/layout.cpp makes them.
jobs_list=""
add() {
  local jobs=$((cpus / $1))
  ((jobs > runs)) && jobs=$runs
  case " $jobs_list " in *" $jobs "*) ;; *) jobs_list="$jobs_list $jobs" ;; esac
}
for ((t = 1; t <= cpus; t++)); do ((cpus % t == 0)) && add "$t"; done
for ((t = 1; t <= cpus; t *= 2)); do add "$t"; done
layouts=$(for j in $jobs_list; do echo "${j}x$((cpus / j))"; done | sort -t x -k1,1nr | tr '\n' ' ')

# Runs the sweep in a fresh folder with the given sweep run options; prints
# its wall seconds and its total samples/s.
total_of() {
  local sweep=$1
  shift
  "$tool" sweep plan --input "$work/data.mvd" --out "$sweep" --epochs "$epochs" --seeds "$seeds" \
    --batch-size "$batch" >/dev/null
  local start end trained
  start=$(date +%s.%N)
  "$tool" sweep run "$sweep" "$@" >"$sweep.out"
  end=$(date +%s.%N)
  # Samples trained: the "trained" count of every epoch line of every run.
  trained=$(cat "$sweep"/runs/*/metrics.jsonl | grep -o '"type":"epoch","epoch":[0-9]*,"trained":[0-9]*' |
    awk -F: '{ total += $NF } END { print total + 0 }')
  awk -v trained="$trained" -v start="$start" -v end="$end" 'BEGIN {
    printf "%.1f %.1f\n", end - start, trained / (end - start) }'
}

echo "$runs runs of $records records x $epochs epochs, batch size $batch, on $cpus CPUs"
best="" best_total=0
for layout in $layouts; do
  read -r seconds total < <(total_of "$work/sweep-$layout" --jobs "${layout%x*}" --threads "${layout#*x}")
  printf "%-6s (jobs x threads): %8s s  %9s samples/s in total\n" "$layout" "$seconds" "$total"
  if awk -v a="$total" -v b="$best_total" 'BEGIN { exit !(a > b) }'; then best=$layout best_total=$total; fi
done
echo "fastest here: $best"
# The chooser's own short measurement, which its wall time includes.
read -r seconds total < <(total_of "$work/sweep-measured")
echo "sweep run's choice: $(head -1 "$work/sweep-measured.out" | sed 's/^sweep run: //')"
printf "%-6s (measured):         %8s s  %9s samples/s in total, the measurement included\n" "chosen" "$seconds" "$total"

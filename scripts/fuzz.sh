#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs one of them, or all.
#   bash scripts/fuzz.sh <target> <seconds> [more libFuzzer flags]
#   bash scripts/fuzz.sh all <seconds>        every target in turn, <seconds> each
#   bash scripts/fuzz.sh list                 the targets
# Example of a long run: bash scripts/fuzz.sh fuzz_dataset 3600
# The seeds in fuzz/corpus/<target>/ are read, never written; what the fuzzer
# finds goes to build-fuzz/corpus/<target>/, and an input that crashes, leaks
# or trips a sanitizer is saved under build-fuzz/artifacts/. The exit code is
# non-zero when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=build-fuzz

bash scripts/install-deps.sh --fuzz
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi  # in CI every compiler warning is an error
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_FUZZ=ON -DMORVANE_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMORVANE_WERROR="$werror" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

targets=()
for binary in "$build"/fuzz/fuzz_*; do
  [ -x "$binary" ] && targets+=("$(basename "$binary")")
done
if [ "${1:-}" = "list" ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "usage: $0 <target>|all <seconds> [libFuzzer flags]   (targets: ${targets[*]})" >&2
  exit 2
fi
which=$1
seconds=$2
shift 2

# Largest input per target: enough for a few records or a header and a start
# of the block; the loader reaches whole-size files through its padding modes.
max_len_for() {
  case "$1" in
    fuzz_dataset) echo 8192 ;;
    fuzz_csv*) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

run_target() {
  local target=$1
  shift
  local corpus="$build/corpus/$target"
  local log="$build/logs/$target.log"
  mkdir -p "$corpus" "$build/artifacts" "$build/logs"
  local seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds+=("fuzz/corpus/$target")
  local status=0
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$(max_len_for "$target")" -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$root/$build/artifacts/$target-" "$@" "$corpus" "${seeds[@]}" \
    >"$log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "$target: ${runs:-?} executions in ${seconds} s, no crash, leak or sanitizer report"
  else
    echo "$target: FAILED after ${runs:-?} executions (exit $status); log $build/logs/$target.log"
    grep -E 'ERROR|SUMMARY|property broken|runtime error' "$log" | head -5 || true
  fi
  return "$status"
}

failed=0
if [ "$which" = "all" ]; then
  for target in "${targets[@]}"; do run_target "$target" "$@" || failed=1; done
else
  [ -x "$build/fuzz/$which" ] || { echo "no such target: $which (targets: ${targets[*]})" >&2; exit 2; }
  run_target "$which" "$@" || failed=1
fi
exit "$failed"

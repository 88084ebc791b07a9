#!/usr/bin/env bash
# The whole loop in one command: build, make a training-data file, train a few
# epochs, evaluate the model (with its confusion matrix) and draw the learning
# curve. Everything it makes lands in demo/ (demo/curve.svg opens in a browser).
#
# Sized for the fast kernels (about 1,000 samples/s or more): 6,000 records and
# 5 epochs take about two minutes with the build. MORVANE_BUILD_DIR and
# MORVANE_DEMO_DIR choose other folders (default build/ and demo/).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${MORVANE_BUILD_DIR:-build}"
demo="${MORVANE_DEMO_DIR:-demo}"
records=6000
epochs=5

step() { printf '\n==> %s\n' "$*"; }

# Only what the programs need to build and run; `bash scripts/test.sh` installs the rest.
if [ -f scripts/install-deps.sh ]; then bash scripts/install-deps.sh --build; fi

step "Building (Release) into $build/"
# Without GoogleTest (the demo does not install it) the tests are left out of
# the build; test.sh turns them on again.
tests=ON
[ -f /usr/include/gtest/gtest.h ] || tests=OFF
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS="$tests" >/dev/null
# The two programs and the library: everything `cmake --install` puts in place.
cmake --build "$build" -j"$(nproc)" --target morvane-train morvane-tool morvane

mkdir -p "$demo"
started=$SECONDS

step "Making $records training records: morvane-tool synth"
"$build/morvane-tool" synth --out "$demo/data.mvd" --count "$records"
"$build/morvane-tool" inspect "$demo/data.mvd"

step "Training $epochs epochs: morvane-train"
# Line-buffered, so that each epoch line shows as it is printed.
line_buffered=()
if command -v stdbuf >/dev/null; then line_buffered=(stdbuf -oL); fi
"${line_buffered[@]}" "$build/morvane-train" --input "$demo/data.mvd" --output "$demo/model.bin" \
  --epochs "$epochs" | tee "$demo/train.log"

step "Evaluating the model on the validation records: morvane-tool eval"
"$build/morvane-tool" eval --model "$demo/model.bin" --input "$demo/data.mvd"

step "Drawing the learning curve: morvane-tool curve"
"$build/morvane-tool" curve "$demo/train.log" --out "$demo/curve.svg"

step "Done in $((SECONDS - started)) s after the build. Files in $demo/:"
ls -l "$demo"

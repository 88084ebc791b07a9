#!/usr/bin/env bash
# Builds the project and runs the whole test suite.
#   bash scripts/test.sh              Release build in build/ (MORVANE_JOBS=3 for 3 parallel jobs)
#   bash scripts/test.sh --sanitize   AddressSanitizer and UndefinedBehaviorSanitizer build in build-asan/;
#                                     any sanitizer report fails the test that caused it
#   bash scripts/test.sh --arch aarch64
#                                     cross-built for 64-bit ARM in build-aarch64/ and run under
#                                     qemu-user, leaving out the long tests and those that limit the
#                                     address space (labels "long" and "native", tests/emulation.cmake)
#                                     and the Slurm job-array test (label "slurm", Release suite only)
#   bash scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/, the threaded tests only
#                                     (label "threads"); any data race fails the test
# With CI=true (as CI runs it) compiler warnings are errors (MORVANE_WERROR), and the test that
# needs the npm registry (label "npm") fails rather than skips when the registry cannot be reached.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh "$@"
jobs=${MORVANE_JOBS:-$(nproc)}  # parallel build and test jobs
# In CI (CI=true) every compiler warning is an error.
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi
case "${1:-}" in
  "")
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMORVANE_WERROR="$werror" -DMORVANE_TESTS=ON
    cmake --build build -j"$jobs"
    ctest --test-dir build --output-on-failure -j"$jobs"
    ;;
  --sanitize)
    # Leaks are checked at every exit; a preloaded test shim comes before the
    # sanitizer runtime in the library list, which is harmless here.
    export ASAN_OPTIONS="detect_leaks=1:verify_asan_link_order=0:abort_on_error=0:${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_SANITIZE=ON -DMORVANE_WERROR="$werror"
    cmake --build build-asan -j"$jobs"
    # The Slurm job-array test (label "slurm") runs in the Release suite.
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE slurm
    ;;
  --arch)
    if [ "${2:-}" != aarch64 ]; then
      echo "usage: $0 --arch aarch64" >&2
      exit 2
    fi
    toolchain=$PWD/cmake/aarch64-linux-gnu.cmake
    # GoogleTest built for the target from Debian's sources.
    gtest=$PWD/build-aarch64/googletest
    if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
      cmake -S /usr/src/googletest -B "$gtest/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest/install"
      cmake --build "$gtest/build" -j"$jobs"
      cmake --install "$gtest/build"
    fi
    cmake -S . -B build-aarch64 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DGTest_DIR="$gtest/install/lib/cmake/GTest" -DMORVANE_WERROR="$werror"
    cmake --build build-aarch64 -j"$jobs"
    ctest --test-dir build-aarch64 --output-on-failure -j"$jobs" -LE "long|native|slurm"
    ;;
  --tsan)
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan-suppressions.txt:${TSAN_OPTIONS:-}"
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TSAN=ON -DMORVANE_WERROR="$werror"
    cmake --build build-tsan -j"$jobs" --target morvane-train morvane-tool threaded_training_test threads_e2e_test \
      thread_handover_test tool_threads_test tool_report_test tool_serve_test batch_step_test
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L threads
    ;;
  *)
    echo "usage: $0 [--sanitize | --tsan | --arch aarch64]" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Installs what the build needs when a machine lacks it (Debian packages).
#   bash scripts/install-deps.sh --build  only what the programs need to build and run (the demo):
#                                         compiler, CMake, pkg-config; ONNX, protobuf and zlib for
#                                         morvane-tool; cpp-httplib for morvane-tool serve
#   bash scripts/install-deps.sh          that, and for the tests, the bench and the sweep's Slurm
#                                         runs: GoogleTest, Google Benchmark; ONNX,
#                                         protobuf and zlib for morvane-tool (exports, gzip input);
#                                         cpp-httplib for morvane-tool serve, wrk and curl for its
#                                         bench and tests;
#                                         numpy, pkg-config, Node with npm and Chromium (the report's
#                                         browser test) for the tests; Slurm and munge for the sweep's
#                                         job-array test (scripts/slurm-local.sh); for the Python package
#                                         and its tests: pytest, pandas, scikit-learn, PyTorch, venv,
#                                         setuptools, wheel and pip; Fashion-MNIST and OpenBLAS (for
#                                         PyTorch's runs) for the benchmark's accuracy section
#   bash scripts/install-deps.sh --fuzz   the same, plus clang and its libFuzzer runtime
#   bash scripts/install-deps.sh --format the same, plus clang-format
#   bash scripts/install-deps.sh --arch aarch64
#                                         the same, plus the cross compiler for 64-bit ARM, qemu-user
#                                         and GoogleTest's sources
set -euo pipefail
missing=()
blas_dir=/usr/lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
python_missing=()
# The programs: to build them and run them.
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v pkg-config >/dev/null || missing+=(pkg-config)
[ -f /usr/include/onnx/onnx_pb.h ] || missing+=(libonnx-dev)
[ -f /usr/include/google/protobuf/message.h ] || missing+=(libprotobuf-dev)
[ -f /usr/include/zlib.h ] || missing+=(zlib1g-dev)
[ -f /usr/include/httplib.h ] || missing+=(libcpp-httplib-dev)
if [ "${1:-}" != "--build" ]; then
  # The tests, the bench and the sweep's Slurm runs.
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
  [ -f /usr/share/datasets/fashion-mnist/train-images-idx3-ubyte.gz ] || missing+=(dataset-fashion-mnist)
  [ -f "$blas_dir/openblas-pthread/libblas.so.3" ] || missing+=(libopenblas0-pthread)
  command -v wrk >/dev/null || missing+=(wrk)
  command -v curl >/dev/null || missing+=(curl)
  /usr/bin/python3 -c 'import numpy' 2>/dev/null || missing+=(python3-numpy)
  # Debian's own Python packages (no package index is needed, or used).
  for module in pytest:python3-pytest pandas:python3-pandas sklearn:python3-sklearn torch:python3-torch \
    setuptools:python3-setuptools wheel:python3-wheel pip:python3-pip ensurepip:python3-venv; do
    /usr/bin/python3 -c "import ${module%%:*}" 2>/dev/null || python_missing+=("${module#*:}")
  done
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
  command -v chromium >/dev/null || missing+=(chromium)
  command -v slurmctld >/dev/null && command -v slurmd >/dev/null && command -v sbatch >/dev/null ||
    missing+=(slurm-wlm)
  command -v munged >/dev/null || missing+=(munge)
fi
if [ "${1:-}" = "--fuzz" ]; then
  command -v clang++ >/dev/null || missing+=(clang)
  # libFuzzer's runtime (libclang_rt.fuzzer) comes in a package of its own.
  probe=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/probe.cpp"
  if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
    missing+=(clang libclang-rt-dev)
  fi
  rm -rf "$probe"
fi
if [ "${1:-}" = "--format" ]; then
  command -v clang-format >/dev/null || missing+=(clang-format)
fi
if [ "${1:-}" = "--arch" ] && [ "${2:-}" = aarch64 ]; then
  command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
  command -v qemu-aarch64 >/dev/null || missing+=(qemu-user)
  [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
fi
if [ ${#missing[@]} -gt 0 ] || [ ${#python_missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then $sudo apt-get install -y -qq "${missing[@]}"; fi
  # Without the recommended packages, which for PyTorch would be a desktop's worth.
  if [ ${#python_missing[@]} -gt 0 ]; then $sudo apt-get install -y -qq --no-install-recommends "${python_missing[@]}"; fi
fi
# OpenBLAS would take over libblas.so.3 for every program, numpy and the tests' figures with it;
# only the benchmark's framework child uses it (through LD_LIBRARY_PATH), so the reference stays.
for lib in blas lapack; do
  if [ -f "$blas_dir/$lib/lib$lib.so.3" ] &&
    [ "$(readlink -f "$blas_dir/lib$lib.so.3")" != "$(readlink -f "$blas_dir/$lib/lib$lib.so.3")" ]; then
    if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
    $sudo update-alternatives --set "lib$lib.so.3-$(basename "$blas_dir")" "$blas_dir/$lib/lib$lib.so.3"
  fi
done

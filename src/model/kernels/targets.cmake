# The SIMD kernel targets. Each file gets its own instruction-set flags, so the
# rest of the build stays baseline x86-64 and runtime dispatch picks a target.
# -ffp-contract=off is repeated here on purpose: without it g++ fuses a
# _mm*_mul_ps feeding a _mm*_add_ps into one FMA instruction, which rounds once
# instead of twice and breaks bit-exactness (tests/kernels.cmake checks the
# built code for FMA instructions). With g++, -mno-fma also keeps FMA out of
# the instruction set; clang cannot take it, as it drops AVX-512 along with FMA.
set(MORVANE_KERNEL_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(morvane_core PRIVATE
  ${MORVANE_KERNEL_DIR}/avx512.cpp
  ${MORVANE_KERNEL_DIR}/avx2.cpp)
# (g++ 12 warns falsely inside its own AVX-512 shuffle intrinsics, whose
# "undefined" pass-through operand it takes for an uninitialised variable.)
set_source_files_properties(${MORVANE_KERNEL_DIR}/avx512.cpp PROPERTIES
  COMPILE_OPTIONS "-mavx512f;-ffp-contract=off;$<$<CXX_COMPILER_ID:GNU>:-mno-fma;-Wno-maybe-uninitialized>")
set_source_files_properties(${MORVANE_KERNEL_DIR}/avx2.cpp PROPERTIES
  COMPILE_OPTIONS "-mavx2;-ffp-contract=off;$<$<CXX_COMPILER_ID:GNU>:-mno-fma>")

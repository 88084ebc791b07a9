# The SIMD kernel targets, each built only where the target architecture has
# its instructions and the compiler takes its flags. Each file gets its own
# instruction-set flags, so the rest of the build stays at the architecture's
# baseline and runtime dispatch picks a target; each built target defines
# MORVANE_TARGET_<NAME> for dispatch and the tests.
# -ffp-contract=off is repeated here on purpose: without it g++ fuses a
# _mm*_mul_ps feeding a _mm*_add_ps into one FMA instruction, which rounds once
# instead of twice and breaks bit-exactness (tests/kernels.cmake checks the
# built code for FMA instructions). With g++, -mno-fma also keeps FMA out of
# the instruction set; clang cannot take it, as it drops AVX-512 along with FMA.
include(CheckCXXCompilerFlag)
include(CheckIncludeFileCXX)
set(MORVANE_KERNEL_DIR ${CMAKE_CURRENT_LIST_DIR})

function(morvane_kernel_target name source flags)
  target_sources(morvane_core PRIVATE ${MORVANE_KERNEL_DIR}/${source})
  set_source_files_properties(${MORVANE_KERNEL_DIR}/${source} PROPERTIES COMPILE_OPTIONS "${flags}")
  target_compile_definitions(morvane_core PUBLIC MORVANE_TARGET_${name})
endfunction()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  check_cxx_compiler_flag(-mavx512f MORVANE_COMPILER_HAS_AVX512F)
  check_cxx_compiler_flag(-mavx2 MORVANE_COMPILER_HAS_AVX2)
  # (g++ 12 warns falsely inside its own AVX-512 shuffle intrinsics, whose
  # "undefined" pass-through operand it takes for an uninitialised variable,
  # maybe or certainly as the inlining goes.)
  if(MORVANE_COMPILER_HAS_AVX512F)
    morvane_kernel_target(AVX512 avx512.cpp
      "-mavx512f;-ffp-contract=off;$<$<CXX_COMPILER_ID:GNU>:-mno-fma;-ftree-slp-vectorize;-Wno-maybe-uninitialized;-Wno-uninitialized>")
  endif()
  if(MORVANE_COMPILER_HAS_AVX2)
    morvane_kernel_target(AVX2 avx2.cpp "-mavx2;-ffp-contract=off;$<$<CXX_COMPILER_ID:GNU>:-mno-fma;-ftree-slp-vectorize>")
  endif()
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  # Advanced SIMD is part of the architecture's baseline: no flags to add.
  check_include_file_cxx(arm_neon.h MORVANE_COMPILER_HAS_NEON)
  if(MORVANE_COMPILER_HAS_NEON)
    morvane_kernel_target(NEON neon.cpp "-ffp-contract=off;$<$<CXX_COMPILER_ID:GNU>:-ftree-slp-vectorize>")
  endif()
endif()

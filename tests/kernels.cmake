# Proof that the built code holds no fused multiply-add: a fused instruction
# rounds once where the network's arithmetic rounds twice, so a single one in
# the kernels would break bit-exactness on some inputs.
#
# This file has two roles. Included from tests/CMakeLists.txt it registers the
# test; run as a script (cmake -P) it is the test: it disassembles the files
# named in BINARIES with OBJDUMP and fails if any fused multiply-add mnemonic
# of ARCH appears, or if the disassembly shows none of the vector registers of
# the SIMD targets named in VECTOR_TARGETS (so the check cannot pass
# vacuously on a build without them).
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.20)
  set(listing "")
  foreach(binary ${BINARIES})
    execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${binary}
                    OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "objdump failed on ${binary}: ${errors}")
    endif()
    string(APPEND listing "${text}")
  endforeach()
  if(ARCH MATCHES "^(aarch64|arm64|ARM64)$")
    # Scalar fmadd, fmsub, fnmadd, fnmsub; vector fmla, fmls (also by
    # element, and the widening fmlal, fmlsl); SVE's fmad, fmsb, fnmla, fnmls,
    # fnmad, fnmsb; bfloat16's bfmlal.
    set(fused_pattern "[ \t](fn?m(add|sub)|fn?ml[as]|fml[as]l2?|fn?mad|fn?msb|bfml[as]l[bt]?)[ \t.]")
    set(vector_registers "NEON v[0-9]+\\.4s")
  else()
    # vfmadd, vfmsub, vfnmadd, vfnmsub in every operand order, vfmaddsub,
    # vfmsubadd, and the four-operand forms.
    set(fused_pattern "[ \t](vfn?m(add|sub)[a-z0-9]*)[ \t]")
    set(vector_registers "AVX512 %zmm[0-9]" "AVX2 %ymm[0-9]")
  endif()
  string(REGEX MATCHALL "${fused_pattern}" fused "${listing}")
  if(fused)
    list(REMOVE_DUPLICATES fused)
    message(FATAL_ERROR "fused multiply-add instructions found: ${fused}")
  endif()
  foreach(entry ${vector_registers})
    string(REPLACE " " ";" entry "${entry}")
    list(GET entry 0 target)
    list(GET entry 1 register)
    if(target IN_LIST VECTOR_TARGETS AND NOT listing MATCHES "${register}")
      message(FATAL_ERROR "no ${target} instructions in the disassembly: is the target built?")
    endif()
  endforeach()
  message(STATUS "no fused multiply-add in: ${BINARIES}")
  return()
endif()

# The SIMD targets this build has, from their MORVANE_TARGET_<NAME> definitions.
get_target_property(core_definitions morvane_core INTERFACE_COMPILE_DEFINITIONS)
set(vector_targets "")
foreach(definition ${core_definitions})
  if(definition MATCHES "^MORVANE_TARGET_(.+)$")
    list(APPEND vector_targets ${CMAKE_MATCH_1})
  endif()
endforeach()
if(CMAKE_OBJDUMP)
  set(objdump ${CMAKE_OBJDUMP})
else()
  find_program(objdump NAMES objdump REQUIRED)
endif()
add_test(NAME kernels_contain_no_fused_multiply_add
         COMMAND ${CMAKE_COMMAND} "-DBINARIES=$<TARGET_FILE:morvane_core>;$<TARGET_FILE:morvane-train>"
                 "-DOBJDUMP=${objdump}" "-DARCH=${CMAKE_SYSTEM_PROCESSOR}" "-DVECTOR_TARGETS=${vector_targets}"
                 -P ${CMAKE_CURRENT_LIST_FILE})

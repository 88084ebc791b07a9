# Proof that the built code holds no fused multiply-add: a fused instruction
# rounds once where the network's arithmetic rounds twice, so a single one in
# the kernels would break bit-exactness on some inputs.
#
# This file has two roles. Included from tests/CMakeLists.txt it registers the
# test; run as a script (cmake -P) it is the test: it disassembles the files
# named in BINARIES and fails if any FMA mnemonic appears, or if the
# disassembly shows no AVX-512 and AVX2 code at all (so the check cannot pass
# vacuously on a build without the SIMD targets).
if(CMAKE_SCRIPT_MODE_FILE)
  find_program(OBJDUMP NAMES objdump REQUIRED)
  set(listing "")
  foreach(binary ${BINARIES})
    execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${binary}
                    OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "objdump failed on ${binary}: ${errors}")
    endif()
    string(APPEND listing "${text}")
  endforeach()
  string(REGEX MATCHALL "[ \t](vfn?m(add|sub)[a-z0-9]*)[ \t]" fused "${listing}")
  if(fused)
    list(REMOVE_DUPLICATES fused)
    message(FATAL_ERROR "fused multiply-add instructions found: ${fused}")
  endif()
  foreach(register zmm ymm)
    if(NOT listing MATCHES "%${register}[0-9]")
      message(FATAL_ERROR "no ${register} instructions in the disassembly: are the SIMD targets built?")
    endif()
  endforeach()
  message(STATUS "no fused multiply-add in: ${BINARIES}")
  return()
endif()

add_test(NAME kernels_contain_no_fused_multiply_add
         COMMAND ${CMAKE_COMMAND} "-DBINARIES=$<TARGET_FILE:morvane_core>;$<TARGET_FILE:morvane-train>"
                 -P ${CMAKE_CURRENT_LIST_FILE})

# The paths under which the tests start the trainer and the tool: the built
# programs themselves, or, in a cross build whose programs run under an
# emulator, a host launcher for each (cmake/emulated_launcher.cpp).
#   morvane_executable_for_tests(<target> <variable>) sets <variable> to the
#   path and adds a target <target>_for_tests that makes it.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator_name)
  find_program(MORVANE_EMULATOR NAMES ${emulator_name} REQUIRED)
  find_program(MORVANE_HOST_CXX NAMES g++ c++ REQUIRED)
endif()

function(morvane_executable_for_tests target variable)
  if(NOT (CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR))
    set(${variable} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    add_custom_target(${target}_for_tests DEPENDS ${target})
    return()
  endif()
  set(launcher ${CMAKE_BINARY_DIR}/emulated/${target})
  set(source ${CMAKE_SOURCE_DIR}/cmake/emulated_launcher.cpp)
  add_custom_command(
    OUTPUT ${launcher}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/emulated
    COMMAND ${MORVANE_HOST_CXX} -std=c++20 -O2 -static -Wall -Wextra
            "-DEMULATOR=\"${MORVANE_EMULATOR}\"" "-DSYSROOT=\"${MORVANE_TARGET_SYSROOT}\""
            "-DTARGET_PROGRAM=\"$<TARGET_FILE:${target}>\"" ${source} -o ${launcher}
    DEPENDS ${source}
    VERBATIM)
  add_custom_target(${target}_for_tests DEPENDS ${launcher} ${target})
  set(${variable} ${launcher} PARENT_SCOPE)
endfunction()

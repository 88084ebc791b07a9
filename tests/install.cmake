# The install test installs this very build and compiles the example with
# the same C compiler.
if(TARGET install_test)
  target_compile_definitions(install_test PRIVATE
    MORVANE_CMAKE="${CMAKE_COMMAND}"
    MORVANE_CC="${CMAKE_C_COMPILER}"
    MORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MORVANE_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
    MORVANE_TOOL_PATH="$<TARGET_FILE:morvane-tool>")
  add_dependencies(install_test morvane morvane-tool morvane-train)
endif()

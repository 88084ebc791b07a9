# The library's own test links the shared library, as its users do.
if(TARGET library_test)
  target_link_libraries(library_test PRIVATE morvane)
  target_compile_definitions(library_test PRIVATE MORVANE_TOOL_PATH="${MORVANE_TOOL_EXECUTABLE}")
  add_dependencies(library_test morvane-tool_for_tests)
endif()

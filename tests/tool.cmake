# The companion tool's end-to-end tests run the built morvane-tool.
file(GLOB TOOL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tool_*_test.cpp)
foreach(source ${TOOL_TEST_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  if(TARGET ${name} AND TARGET morvane-tool)
    target_compile_definitions(${name} PRIVATE MORVANE_TOOL_PATH="${MORVANE_TOOL_EXECUTABLE}"
                                                MORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_dependencies(${name} morvane-tool_for_tests)
  endif()
endforeach()

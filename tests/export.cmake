# The export tests read ONNX models with the ONNX library, run doc/python.md's
# Python and the ONNX runtime's Node script from the source tree.
if(TARGET tool_export_test)
  find_package(Protobuf REQUIRED)
  find_package(ONNX REQUIRED)
  target_link_libraries(tool_export_test PRIVATE onnx onnx_proto protobuf::libprotobuf)
endif()
# Debian's python3, which has Debian's numpy, whatever else stands first on PATH.
find_program(MORVANE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(MORVANE_NODE NAMES node)
if(NOT MORVANE_NODE)
  set(MORVANE_NODE "")
endif()
foreach(name tool_export_test tool_python_test)
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE MORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MORVANE_PYTHON="${MORVANE_PYTHON}"
                                                MORVANE_NODE="${MORVANE_NODE}")
  endif()
endforeach()

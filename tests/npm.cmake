# The test that installs an ONNX runtime from the npm registry carries the
# label "npm" (ctest -LE npm leaves it out). Without Node or the registry it
# skips, except in CI (CI=true), where it fails.
set(NPM_TESTS ExportedModel.OnnxModelRunsInAnOnnxRuntimeLikePredict)

# As in emulation.cmake, the label is set when ctest reads the discovered
# tests, by a file read after them.
if(TARGET tool_export_test)
  set(npm_labels_file ${CMAKE_CURRENT_BINARY_DIR}/npm_labels.cmake)
  file(WRITE ${npm_labels_file} "
foreach(test ${NPM_TESTS})
  list(FIND tool_export_test_TESTS \"\${test}\" found)
  if(NOT found EQUAL -1)
    set_tests_properties(\"\${test}\" PROPERTIES LABELS npm)
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${npm_labels_file})
endif()

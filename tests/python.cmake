# The Python package's tests (python/tests), run by Debian's pytest against
# this build's library and tools; one CTest test per file, labelled python.
# A cross build leaves them out: the host's Python cannot load the target's
# library.
if(NOT CMAKE_CROSSCOMPILING AND MORVANE_PYTHON AND TARGET morvane-tool)
  set(python_environment
    "PYTHONPATH=${CMAKE_SOURCE_DIR}/python"
    "PYTHONDONTWRITEBYTECODE=1"
    "MORVANE_LIBRARY=$<TARGET_FILE:morvane>"
    "MORVANE_TOOL=${MORVANE_TOOL_EXECUTABLE}"
    "MORVANE_TRAIN=${MORVANE_TRAIN_EXECUTABLE}"
    "MORVANE_CMAKE=${CMAKE_COMMAND}"
    "MORVANE_BINARY_DIR=${CMAKE_BINARY_DIR}"
    "MORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "MORVANE_PYTHON_INSTALL_DIR=${MORVANE_PYTHON_INSTALL_DIR}")
  if(MORVANE_SANITIZE)
    # The instrumented library needs the sanitizers' runtime first in a Python
    # process; Python's own allocations are not leak-checked.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                    OUTPUT_VARIABLE ubsan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND python_environment "LD_PRELOAD=${asan_runtime}:${ubsan_runtime}"
         "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0")
  endif()
  foreach(name data model training fit search readme install)
    add_test(NAME python_${name}
             COMMAND ${MORVANE_PYTHON} -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/python/tests/test_${name}.py)
    set_tests_properties(python_${name} PROPERTIES LABELS python ENVIRONMENT "${python_environment}" TIMEOUT 900)
  endforeach()
  add_dependencies(morvane_test_support morvane morvane-tool_for_tests)
endif()

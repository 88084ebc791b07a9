# The fopen shim that the odd-input tests preload into the trainer to make
# the training file shrink or grow between two passes of a run.
add_library(morvane_resize_fault SHARED ${CMAKE_CURRENT_SOURCE_DIR}/support/resize_fault.c)
target_link_libraries(morvane_resize_fault PRIVATE ${CMAKE_DL_LIBS})
if(TARGET reliability_inputs_test)
  target_compile_definitions(reliability_inputs_test PRIVATE
    MORVANE_RESIZE_FAULT_PATH="$<TARGET_FILE:morvane_resize_fault>")
  add_dependencies(reliability_inputs_test morvane_resize_fault)
endif()

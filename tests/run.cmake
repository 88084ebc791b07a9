# The fopen shim that end-to-end tests preload into the trainer to break or
# resize the training data at one open, between two passes of a run.
add_library(morvane_open_fault SHARED ${CMAKE_CURRENT_SOURCE_DIR}/support/open_fault.c)
target_link_libraries(morvane_open_fault PRIVATE ${CMAKE_DL_LIBS})
if(TARGET run_e2e_test)
  target_compile_definitions(run_e2e_test PRIVATE MORVANE_OPEN_FAULT_PATH="$<TARGET_FILE:morvane_open_fault>")
  add_dependencies(run_e2e_test morvane_open_fault)
endif()

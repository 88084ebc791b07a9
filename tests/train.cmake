# The shim that end-to-end tests preload into `morvane-tool train` to send it
# a signal at one exact read or rename.
add_library(morvane_signal_at SHARED ${CMAKE_CURRENT_SOURCE_DIR}/support/signal_at.c)
target_link_libraries(morvane_signal_at PRIVATE ${CMAKE_DL_LIBS})
if(TARGET tool_train_test)
  target_compile_definitions(tool_train_test PRIVATE MORVANE_SIGNAL_AT_PATH="$<TARGET_FILE:morvane_signal_at>")
  add_dependencies(tool_train_test morvane_signal_at)
endif()

# The companion tool's end-to-end tests run the built morvane-tool.
foreach(name tool_data_test tool_ensemble_test tool_export_test tool_model_test tool_order_test tool_python_test
             tool_report_test tool_threads_test tool_walkthrough_test tool_sweep_test tool_sweep_run_test tool_sweep_search_test
             tool_sweep_halving_test tool_sweep_layout_test
             tool_sweep_slurm_test tool_sweep_readme_test tool_train_test)
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE MORVANE_TOOL_PATH="${MORVANE_TOOL_EXECUTABLE}"
                                                MORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_dependencies(${name} morvane-tool_for_tests)
  endif()
endforeach()

# The server's test queries it with cpp-httplib's client.
if(TARGET tool_serve_test)
  target_link_libraries(tool_serve_test PRIVATE PkgConfig::CPP_HTTPLIB)
  target_compile_definitions(tool_serve_test PRIVATE MORVANE_TOOL_PATH="${MORVANE_TOOL_EXECUTABLE}")
  add_dependencies(tool_serve_test morvane-tool_for_tests)
endif()

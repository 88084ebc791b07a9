# Every test program (tests/<name>.cpp) with the labels of its tests:
#   threads  threaded code: the ThreadSanitizer build runs these alone
#            (scripts/test.sh --tsan)
#   long     minutes under emulation: the aarch64 run leaves them out
#   slurm    starts a Slurm cluster of this machine: the Release suite alone
#            runs it
# Single tests get labels of their own in emulation.cmake (long, native) and
# npm.cmake (npm).
morvane_test_program(child_process_test)
morvane_test_program(cli_e2e_test)
morvane_test_program(dataset_test)
morvane_test_program(exp_log_exhaustive_test LABELS long)
morvane_test_program(exp_log_test)
morvane_test_program(forward_test)
morvane_test_program(install_test TOOL HOST)
morvane_test_program(kernels_test)
morvane_test_program(library_test TOOL)
morvane_test_program(model_file_test)
morvane_test_program(model_test)
morvane_test_program(options_test)
morvane_test_program(passes_test)
morvane_test_program(reliability_crash_test)
morvane_test_program(reliability_disk_test)
morvane_test_program(reliability_inputs_test)
morvane_test_program(reliability_runs_test)
morvane_test_program(run_e2e_test)
morvane_test_program(smoke_test)
morvane_test_program(thread_handover_test LABELS threads)
morvane_test_program(threaded_training_test LABELS threads)
morvane_test_program(threads_e2e_test LABELS threads)
morvane_test_program(tool_data_test TOOL)
morvane_test_program(tool_ensemble_test TOOL)
morvane_test_program(tool_export_test TOOL HOST)
morvane_test_program(tool_model_test TOOL)
morvane_test_program(tool_python_test TOOL)
morvane_test_program(tool_sweep_test TOOL)
morvane_test_program(tool_threads_test TOOL LABELS threads)
morvane_test_program(tool_walkthrough_test TOOL)
morvane_test_program(train_step_test)

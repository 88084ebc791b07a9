# The tests that the emulated run (scripts/test.sh --arch aarch64, under
# qemu-user) leaves out, by their full names:
#   long    minutes under emulation, and checking nothing of the arithmetic
#           that the tests it keeps do not (the exhaustive exp and log
#           program, whose sampled twin stays, is labelled as a whole);
#   native  they limit the process's address space, in which the emulator
#           itself cannot start, or run the trainer as another user, who
#           may not reach the emulator's launcher in the build folder, or
#           trace the child, which the emulator does not let through.
# Labels given here replace the ones the program gave its tests.
set(EMULATION_LONG_TESTS
  BatchStepLong.BatchOfTwoHundredFiftySixMatchesTheReference
  BatchStep.BatchesOfOneAndSixtyFourMatchTheReference
  Run.ProgressLinesAfterEveryTenThousandTrainedSamples
  Run.ModelLearns
  CrashTest.KilledRunLeavesNothingOrAWholeCheckpointThatResumeAdopts
  ToolTrainKilled.AtEveryCommitResumesToTheBytesOfARunNeverStopped
  ToolTrainKilledMiniBatch.AtEveryCommitResumesToTheBytesOfARunNeverStopped)
set(EMULATION_NATIVE_TESTS
  ChildProcess.PeakMemoryIsTheChildsOwn
  Run.ModelThatCannotBeAllocatedEndsWithExitCodeFive
  Run.ResumeUnderAMemoryLimitAdoptsTheModel
  ToolWithTrainedModel.EvalUnderAMemoryLimit
  InputsTest.UnreadableTrainingFileEndsAtTheCensus
  InputsTest.DevNullAsOutputIsNeverReplaced
  InputsTest.UnreadableModelFileOnResumeIsNotAdoptedAndIsReplaced)

# The discovered tests exist only when ctest reads the discovery's files, so
# the labels are set there, by a file read after them; a name that no
# program has any more is passed over.
set(programs ${MORVANE_TEST_PROGRAMS})
set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/emulation_labels.cmake)
file(WRITE ${labels_file} "
foreach(program ${programs})
  foreach(test IN LISTS \${program}_TESTS)
    foreach(label long native)
      if(label STREQUAL long)
        set(names \"${EMULATION_LONG_TESTS}\")
      else()
        set(names \"${EMULATION_NATIVE_TESTS}\")
      endif()
      list(FIND names \"\${test}\" found)
      if(NOT found EQUAL -1)
        set_tests_properties(\"\${test}\" PROPERTIES LABELS \${label})
      endif()
    endforeach()
  endforeach()
endforeach()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})

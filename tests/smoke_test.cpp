/*
 * Runs the trainer's help in a child process.
 */
#include <gtest/gtest.h>

#include "support/child_process.h"

TEST(Smoke, HelpExitsZero) {
  const auto result = fixtures::run_trainer({"--help"});
  // Death by a signal gives -1.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
}

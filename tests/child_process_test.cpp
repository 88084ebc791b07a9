// The tests' one way of running a child process: what the child is given,
// and how it ends when it hangs or cannot be waited for.
#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>
#include <string>

#include "support/child_process.h"

namespace {

TEST(ChildProcess, StandardInputAndEnvironmentReachTheChild) {
  const fixtures::RunResult result = fixtures::run({.program = "/bin/sh",
                                                    .args = {"-c", "cat; echo \"$ADDED|${REMOVED-unset}\" >&2"},
                                                    .env = {"ADDED=1", "REMOVED=2"},
                                                    .unset = {"REMOVED"},
                                                    .stdin_text = "line\n"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "line\n");
  EXPECT_EQ(result.err, "1|unset\n");
}

TEST(ChildProcess, ChildThatHangsIsEndedAtItsTimeout) {
  const fixtures::RunResult result =
      fixtures::run({.program = "/bin/sh", .args = {"-c", "exec sleep 60"}, .timeout_seconds = 1});
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_EQ(result.signal, SIGALRM);
}

// With SIGCHLD ignored the system reaps the child itself, and every wait for
// it fails with ECHILD: the run says so instead of waiting for ever.
TEST(ChildProcess, WaitThatCannotSucceedFails) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  EXPECT_THROW(fixtures::run({.program = "/bin/true"}), std::runtime_error);
  ::sigaction(SIGCHLD, &before, nullptr);
}

}  // namespace

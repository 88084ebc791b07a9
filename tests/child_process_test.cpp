// The tests' one way of running a child process: what the child is given,
// and how it ends when it hangs or cannot be waited for.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/child_process.h"
#include "support/fixtures.h"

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

// The peak is the child's own: this process's memory, which the child shares
// between the fork and the exec, stays out of it, and memory the child takes
// after the exec is in it.
TEST(ChildProcess, PeakMemoryIsTheChildsOwn) {
  constexpr std::size_t PARENT_BYTES = 256 << 20;
  const std::unique_ptr<char[]> held(new char[PARENT_BYTES]);
  std::memset(held.get(), 1, PARENT_BYTES);  // resident in this process
  const fixtures::RunResult small = fixtures::run({.program = "/bin/true", .peak_memory = true});
  EXPECT_EQ(small.exit_code, 0);
  EXPECT_GT(small.peak_rss_kb, 0);
  EXPECT_LT(small.peak_rss_kb, 64 << 10);
  // The trainer holds its 20,000,000 bytes of parameters.
  const fixtures::TempDir dir;
  fixtures::write_dataset(dir.file("d.mvd"), fixtures::records_with_labels({1, 2, 3}));
  const fixtures::RunResult trainer = fixtures::run(
      {.args = {"--input", dir.file("d.mvd"), "--output", dir.file("m.bin"), "--epochs", "1"}, .peak_memory = true});
  EXPECT_EQ(trainer.exit_code, 0) << trainer.err;
  EXPECT_NE(trainer.out.find("Training complete."), std::string::npos) << trainer.out;
  EXPECT_GT(trainer.peak_rss_kb, 20000000 / 1024);
}

}  // namespace

// MORVANE_THREADS end to end: a bad value stops the trainer before it reads
// or writes anything; any good value gives the single-threaded run's output
// and model file byte for byte, but for the summary's CPU line.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/thread_count.h"
#include "support/child_process.h"
#include "support/fixtures.h"

namespace {

// Runs the trainer as a child process with MORVANE_THREADS set and judges it by exit code, both
// output streams and the files it leaves. The first test gives each refused value an input that
// exists and one that does not, so an identical error for both shows the value is checked before
// the input is opened. The second test records a run without the variable as its reference, then
// repeats the same arguments for a list of thread counts. replace_cpu_line turns the reference
// output into the text expected for each count.
TEST(ThreadsE2e, InvalidValueIsOneLineAndExitTwoBeforeAnythingIsTouched) {
  fixtures::TempDir dir;
  const std::string data = dir.file("d.mvd");
  fixtures::write_dataset(data, fixtures::learnable_records(12));
  for (const std::string value : {"0", "257", "", "two", "-1", "1.5", " 3", "8 threads", "Auto"}) {
    SCOPED_TRACE("MORVANE_THREADS='" + value + "'");
    for (const std::string& input : {data, dir.file("missing.mvd")}) {
      const std::string output = dir.file("m.bin");
      const fixtures::RunResult result =
          fixtures::run_trainer({"--input", input, "--output", output, "--epochs", "1"}, {"MORVANE_THREADS=" + value});
      EXPECT_EQ(result.exit_code, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err,
                "Invalid MORVANE_THREADS value '" + value + "': expected a whole number from 1 to 256, or auto.\n");
      EXPECT_FALSE(std::filesystem::exists(output));
      EXPECT_FALSE(std::filesystem::exists(output + ".tmp"));
    }
  }
}

// Returns the text unchanged when the single-threaded line is absent, so a caller must check first
// that the line is there.
std::string replace_cpu_line(std::string out, const std::string& line) {
  const std::string single = "CPU mode: single-threaded / standard C runtime only\n";
  const std::size_t at = out.find(single);
  if (at != std::string::npos) out.replace(at, single.size(), line);
  return out;
}

TEST(ThreadsE2e, EveryThreadCountPrintsAndSavesTheSingleThreadedRun) {
  fixtures::TempDir dir;
  const std::string data = dir.file("d.mvd");
  std::vector<fixtures::Record> records = fixtures::learnable_records(27, 9);
  // One NaN among ordinary values makes the runs agree on a non-finite input too.
  records[4].features[150] = std::numeric_limits<float>::quiet_NaN();
  fixtures::write_dataset(data, records);
  const std::string output = dir.file("m.bin");
  const std::vector<std::string> args{"--input", data, "--output", output, "--epochs", "2", "--learning-rate", "0.01"};

  const fixtures::RunResult single = fixtures::run_trainer(args);
  ASSERT_EQ(single.exit_code, 0) << single.err;
  ASSERT_NE(single.out.find("CPU mode: single-threaded / standard C runtime only\n"), std::string::npos);
  const std::vector<unsigned char> model = fixtures::read_bytes(output);

  struct Case {
    std::string value;
    int threads;
  };
#ifdef __SANITIZE_THREAD__
  const std::vector<Case> cases{Case{"3", 3}};  // each run takes many times longer under ThreadSanitizer
#else
  // The count for auto is worked out in this process and may be 1 on a small machine, which the
  // choice of CPU line below allows for.
  const std::vector<Case> cases{Case{"1", 1}, Case{"2", 2}, Case{"3", 3},
                                Case{"4", 4}, Case{"7", 7}, Case{"auto", thread_count_from("auto")}};
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE("MORVANE_THREADS=" + c.value);
    // Without this, a run that saved nothing could pass on the model left by the run before.
    std::filesystem::remove(output);
    const fixtures::RunResult run = fixtures::run_trainer(args, {"MORVANE_THREADS=" + c.value});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    const std::string cpu_line = c.threads > 1
                                     ? "CPU mode: " + std::to_string(c.threads) + " threads / standard C runtime only\n"
                                     : "CPU mode: single-threaded / standard C runtime only\n";
    EXPECT_EQ(run.out, replace_cpu_line(single.out, cpu_line));
    EXPECT_TRUE(fixtures::read_bytes(output) == model) << "the model files differ";
  }
}

}  // namespace

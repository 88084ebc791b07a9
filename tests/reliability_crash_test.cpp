// Crash consistency of the checkpoint: the trainer is killed with SIGKILL at
// random instants of a long run (many of them inside a checkpoint write), and
// the output path must then hold nothing (before the first checkpoint) or a
// whole model file from a finished epoch, which --resume adopts; never a torn
// one. Every run is deterministic, so "a whole model file" is checked to the
// byte: it must equal the model after some number of epochs, worked out by a
// reference chain of one-epoch resumed runs.
//
// The instants come from a seed printed in the output; MORVANE_CRASH_SEED
// repeats a run, MORVANE_CRASH_KILLS changes the number of kills.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model/model_file.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/sha256.h"

namespace fs = std::filesystem;

namespace {

constexpr int RECORDS = 20;

bool has_model_header(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  ModelFileHeader header{};
  const bool read = std::fread(&header, sizeof header, 1, file) == 1;
  std::fclose(file);
  return read && is_valid_model_file_header(header);
}

// The model file after 0, 1, 2, ... epochs of a fresh run over the dataset,
// as digests; extended on demand by resuming the last one for one epoch.
class ReferenceChain {
 public:
  ReferenceChain(std::string data, std::string model) : data_(std::move(data)), model_(std::move(model)) {}

  // The number of epochs after which the model file has this digest, or -1
  // when no run of up to `limit` epochs gives it.
  int epochs_for(const std::string& digest, int limit) {
    for (int epochs = 1; epochs <= limit; ++epochs) {
      if (digest_after(epochs) == digest) return epochs;
    }
    return -1;
  }

  const std::string& digest_after(int epochs) {
    while (static_cast<int>(digests_.size()) < epochs) extend();
    return digests_[static_cast<std::size_t>(epochs - 1)];
  }

 private:
  void extend() {
    std::vector<std::string> args{"--input", data_, "--output", model_, "--epochs", "1"};
    if (!digests_.empty()) args.push_back("--resume");
    const fixtures::RunResult result = fixtures::run_trainer(args);
    if (result.exit_code != 0) throw std::runtime_error("reference run failed: " + result.err);
    digests_.push_back(fixtures::sha256_file_hex(model_));
  }

  std::string data_;
  std::string model_;
  std::vector<std::string> digests_;
};

std::optional<fs::file_time_type> modified_at(const std::string& path) {
  std::error_code error;
  const fs::file_time_type time = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return time;
}

std::uint64_t seed_from_environment() {
  if (const char* text = std::getenv("MORVANE_CRASH_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

int kills_from_environment(int fallback) {
  if (const char* text = std::getenv("MORVANE_CRASH_KILLS")) return std::atoi(text);
  return fallback;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.file("d.mvd");
    fixtures::write_dataset(data_, fixtures::learnable_records(RECORDS));
    fs::create_directory(dir_.path() / "reference");
    chain_.emplace(data_, (dir_.path() / "reference" / "m.bin").string());
  }

  fixtures::TempDir dir_;
  std::string data_;
  std::optional<ReferenceChain> chain_;
};

TEST_F(CrashTest, KilledRunLeavesNothingOrAWholeCheckpointThatResumeAdopts) {
  const std::uint64_t seed = seed_from_environment();
  const int kills = kills_from_environment(24);
  std::cout << "crash instants from MORVANE_CRASH_SEED=" << seed << " (" << kills << " kills)" << std::endl;
  RecordProperty("crash_seed", std::to_string(seed));
  std::mt19937_64 random(seed);

  const std::string work = (dir_.path() / "work").string();
  const std::string model = work + "/m.bin";
  const std::string temporary = model + ".tmp";
  std::map<std::string, int> tally;
  const auto started = std::chrono::steady_clock::now();

  for (int kill = 0; kill < kills; ++kill) {
    // Every third kill starts from an empty folder, so that some land before
    // the first checkpoint; the others start over a model and a possibly stale
    // temporary file that the previous round left.
    if (kill % 3 == 0) {
      fs::remove_all(work);
      fs::create_directory(work);
    }
    const bool had_model = fs::exists(model);
    SCOPED_TRACE("kill " + std::to_string(kill) + ", seed " + std::to_string(seed));

    // Every other run trains on three threads: a kill must leave the same
    // files whatever the thread count, and a checkpoint of either kind is
    // resumed by the other.
    const int threads = kill % 2 == 0 ? 1 : 3;
    int status = 0;
    {
      fixtures::BackgroundChild run({.args = {"--input", data_, "--output", model, "--epochs", "100000"},
                                     .env = {"MORVANE_THREADS=" + std::to_string(threads)}});
      if (random() % 2 == 0) {
        // Any instant of the run: from before the census to a few epochs in.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 1'500'000));
      } else {
        // An instant inside a checkpoint write: wait (bounded) for the
        // temporary file to be created, or for a stale one to be emptied
        // for reuse, then let the write go on for a random while.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const std::optional<fs::file_time_type> stale = modified_at(temporary);
        while (std::chrono::steady_clock::now() < deadline) {
          const std::optional<fs::file_time_type> now = modified_at(temporary);
          if (now && now != stale) break;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
      }
      status = run.kill_and_wait();
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the run ended on its own, status " << status;

    const bool has_model = fs::exists(model);
    const bool left_temporary = fs::exists(temporary);
    ++tally[std::string(has_model ? "model" : "no model") + (left_temporary ? ", stale .tmp" : "")];
    int epochs = 0;
    if (had_model) {
      ASSERT_TRUE(has_model) << "a checkpoint that stood before the run was lost";
    }
    if (has_model) {
      ASSERT_EQ(fs::file_size(model), MODEL_FILE_BYTES) << "torn model file";
      ASSERT_TRUE(has_model_header(model));
      epochs = chain_->epochs_for(fixtures::sha256_file_hex(model), 400);
      ASSERT_GT(epochs, 0) << "the model file matches no finished epoch";
    }

    // The next run adopts what was left, replaces any stale temporary file
    // and leaves none behind.
    const fixtures::RunResult resumed =
        fixtures::run_trainer({"--input", data_, "--output", model, "--epochs", "1", "--resume"},
                              {"MORVANE_THREADS=" + std::to_string(4 - threads)});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(resumed.err, "");
    EXPECT_NE(resumed.out.find(has_model ? "Resuming from existing trained weights.\n"
                                         : "Existing model was not usable; starting from deterministic bootstrap "
                                           "weights.\n"),
              std::string::npos)
        << resumed.out;
    EXPECT_FALSE(fs::exists(temporary)) << "a temporary file was left after a successful run";
    ASSERT_EQ(fs::file_size(model), MODEL_FILE_BYTES);
    EXPECT_EQ(fixtures::sha256_file_hex(model), chain_->digest_after(epochs + 1))
        << "resume did not continue the checkpoint";

    // Keep the test bounded on slow (sanitizer) builds.
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(45) && kill >= 7) {
      std::cout << "time bound reached after " << kill + 1 << " kills" << std::endl;
      break;
    }
  }
  for (const auto& [outcome, count] : tally) std::cout << "  " << count << " x " << outcome << std::endl;
}

TEST_F(CrashTest, StaleTemporaryFileIsReusedAndReplaced) {
  const std::string model = dir_.file("m.bin");
  const std::string temporary = model + ".tmp";
  // Larger than a model file, so that a reuse without emptying would show.
  fixtures::write_bytes(temporary, std::vector<unsigned char>(MODEL_FILE_BYTES + 4096, 0xAB));

  const fixtures::RunResult result = fixtures::run_trainer({"--input", data_, "--output", model, "--epochs", "2"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_FALSE(fs::exists(temporary));
  ASSERT_EQ(fs::file_size(model), MODEL_FILE_BYTES);
  EXPECT_EQ(fixtures::sha256_file_hex(model), chain_->digest_after(2));
}

}  // namespace

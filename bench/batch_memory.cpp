// The mini-batch engine's peak resident memory ("batch-memory" section):
// morvane-tool train at batch 256 with each kind of optimizer state (none,
// momentum, Adam's two moments), on a small file and on one a hundred times
// its size, beside what the run has to hold: the model, its optimizer state
// and one batch with its activations. What a run holds does not grow with
// its file, which it streams.
#include "batch_memory.h"

#include "dataset_file.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "model/model.h"
#include "support/child_process.h"
#include "support/fixtures.h"

namespace {

constexpr int BATCH = 256;

long peak_kb(const std::vector<std::string>& args) {
  const fixtures::RunResult result = fixtures::run({.program = MORVANE_TOOL_PATH,
                                                    .args = args,
                                                    .stdout_path = "/dev/null",
                                                    .stderr_to_stdout = true,
                                                    .peak_memory = true});
  return result.exit_code == 0 ? result.peak_rss_kb : -1;
}

double megabytes(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace

void run_batch_memory() {
  fixtures::TempDir scratch;
  const std::string small = scratch.file("records-2000.mvd");
  const std::string large = scratch.file("records-200000.mvd");
  write_dataset_file(small, 2000, 2000);
  write_dataset_file(large, 200000, 2000);  // 242 MB, streamed on every pass

  // One batch: its features, and per record every layer's activations and
  // gradients (as the step lays them out, twice for the transposed copies).
  const double batch_bytes = 4.0 * BATCH * (INPUT_SIZE * 2 + HIDDEN1_SIZE * 3 + HIDDEN2_SIZE * 3 + CLASS_COUNT * 3);
  const double model_bytes = 4.0 * PARAMETER_COUNT;
  struct Kind {
    const char* optimizer;
    int moments;  // parameter-sized state vectors
  };
  std::printf(
      "\n== Peak resident memory of morvane-tool train, batch %d, 4 threads, 1 epoch (MB) ==\n"
      "%-10s %14s %16s %12s   (model %.1f + state + batch %.1f)\n",
      BATCH, "optimizer", "2,000 records", "200,000 records", "to hold", megabytes(model_bytes),
      megabytes(batch_bytes));
  for (const Kind kind : {Kind{"sgd", 0}, Kind{"momentum", 1}, Kind{"adamw", 2}}) {
    const auto peak = [&](const std::string& data) {
      return peak_kb({"train", "--input", data, "--output", scratch.file("model.bin"), "--epochs", "1", "--batch-size",
                      std::to_string(BATCH), "--optimizer", kind.optimizer, "--threads", "4"});
    };
    const auto shown = [](long kb) {
      return kb < 0 ? std::string("failed") : std::to_string(kb / 1024) + "." + std::to_string(kb % 1024 * 10 / 1024);
    };
    std::printf("%-10s %14s %16s %12.1f\n", kind.optimizer, shown(peak(small)).c_str(), shown(peak(large)).c_str(),
                megabytes(model_bytes * (1 + kind.moments) + batch_bytes));
  }
  std::printf("(beyond what it holds: the program, its libraries, the threads' stacks and the file's read buffers)\n");
}

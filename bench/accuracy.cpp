/*
 * Compares two trainers on the same Fashion-MNIST data by running each as a child process and
 * printing one table row per run. A Python script first fills one temporary folder, which the
 * trainers then read, and accuracy and loss come back as text on a child's standard output. A run
 * that fails leaves its figures marked not ok and becomes a row reading "failed", so the remaining
 * runs still take place. Without the data set the section ends early with a note; without the
 * framework only the tool's rows appear.
 */
#include "accuracy.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fixtures.h"

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";
constexpr const char* DATASET = "/usr/share/datasets/fashion-mnist/train-images-idx3-ubyte.gz";
// Debian's PyTorch takes its BLAS from libblas.so.3, which the system points at
// the slow reference library. The framework's child alone finds OpenBLAS's
// libblas.so.3 first, so the system's numpy (and the tests' figures) stay as
// they are.
constexpr const char* OPENBLAS = "/usr/lib/x86_64-linux-gnu/openblas-pthread";

struct Figures {
  double accuracy = 0.0;  // a share
  double loss = 0.0;
  // The tool's figure is the wall time of its whole training process, start-up included; the
  // framework's is the one its script prints.
  double seconds = 0.0;
  // Set last, once all three figures are known; print_row ignores the others without it, since a
  // failed parse may have filled some.
  bool ok = false;
};

struct Config {
  const char* name;
  std::vector<std::string> tool;       // morvane-tool train's options
  std::vector<std::string> framework;  // fashion_mnist_torch.py's arguments after the folder; empty: none
};

double seconds_of(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Trains with the tool (10 epochs, 4 threads, a shuffled order), then scores the test file.
Figures tool_run(const fixtures::TempDir& dir, const Config& config) {
  // The run's name becomes a file name, so it must not hold a slash.
  const std::string model = dir.file(std::string(config.name) + ".bin");
  std::vector<std::string> args{"train",     "--input", dir.file("train.mvd"), "--output", model,    "--epochs", "10",
                                "--threads", "4",       "--shuffle",           "7",        "--quiet"};
  args.insert(args.end(), config.tool.begin(), config.tool.end());
  Figures figures;
  const auto start = std::chrono::steady_clock::now();
  const fixtures::RunResult trained = fixtures::run({.program = MORVANE_TOOL_PATH, .args = args});
  // Stops the clock before eval, so scoring is not in the seconds.
  figures.seconds = seconds_of(start);
  if (trained.exit_code != 0) {
    std::fprintf(stderr, "accuracy: %s failed: %s\n", config.name, trained.err.c_str());
    return figures;
  }
  const fixtures::RunResult eval =
      fixtures::run({.program = MORVANE_TOOL_PATH, .args = {"eval", "--model", model, "--test", dir.file("test.mvd")}});
  std::smatch accuracy, loss;
  // Eval is judged by its text: "Accuracy: 6300/7000 (90.00%)" captures 90.00, stored as the share
  // 0.9. If either line is missing, ok stays false.
  if (std::regex_search(eval.out, accuracy, std::regex("Accuracy: [0-9]+/[0-9]+ \\(([0-9.]+)%\\)")) &&
      std::regex_search(eval.out, loss, std::regex("Mean loss: ([0-9.]+)"))) {
    figures.accuracy = std::stod(accuracy[1]) / 100.0;
    figures.loss = std::stod(loss[1]);
    figures.ok = true;
  }
  return figures;
}

Figures framework_run(const fixtures::TempDir& dir, const Config& config) {
  Figures figures;
  std::vector<std::string> args{MORVANE_SOURCE_DIR "/scripts/fashion_mnist_torch.py", dir.path().string()};
  args.insert(args.end(), config.framework.begin(), config.framework.end());
  // Four BLAS threads match the tool's --threads 4, so that the seconds compare.
  const fixtures::RunResult run = fixtures::run(
      {.program = PYTHON, .args = args, .env = {std::string("LD_LIBRARY_PATH=") + OPENBLAS, "OPENBLAS_NUM_THREADS=4"}});
  // The script has to print accuracy, loss and seconds in this order, accuracy as a share, because
  // print_row multiplies it by 100.
  if (run.exit_code != 0 ||
      std::sscanf(run.out.c_str(), "%lf %lf %lf", &figures.accuracy, &figures.loss, &figures.seconds) != 3) {
    std::fprintf(stderr, "accuracy: the framework's %s run failed: %s\n", config.name, run.err.c_str());
    return figures;
  }
  figures.ok = true;
  return figures;
}

void print_row(const char* who, const char* name, const Figures& f) {
  if (!f.ok) {
    std::printf("%-10s %-52s %10s\n", who, name, "failed");
    return;
  }
  std::printf("%-10s %-52s %9.2f%% %9.3f %9.1f\n", who, name, 100.0 * f.accuracy, f.loss, f.seconds);
  // Shows the row as its run ends, even when output goes to a pipe and would be buffered.
  std::fflush(stdout);
}

}  // namespace

void run_accuracy_section() {
  std::printf("\nFashion-MNIST, classes 0-6 (scripts/fashion_mnist.py: 302 features), 10 epochs, 4 threads\n");
  if (std::FILE* probe = std::fopen(DATASET, "rb")) {
    std::fclose(probe);
  } else {
    std::printf("(skipped: install Debian's dataset-fashion-mnist)\n");
    return;
  }
  fixtures::TempDir dir;
  const fixtures::RunResult data =
      fixtures::run({.program = PYTHON, .args = {MORVANE_SOURCE_DIR "/scripts/fashion_mnist.py", dir.path().string()}});
  if (data.exit_code != 0) {
    std::printf("(skipped: the data could not be written: %s)\n", data.err.c_str());
    return;
  }
  // The file test comes first, so Python is started only when OpenBLAS is there.
  const bool framework = std::filesystem::exists(std::filesystem::path(OPENBLAS) / "libblas.so.3") &&
                         fixtures::run({.program = PYTHON, .args = {"-c", "import torch"}}).exit_code == 0;
  // The framework's list repeats the tool's options by position: optimizer, batch size, rate,
  // weight decay, warm-up epochs; change both together. The 5% warm-up is 0.5 of the 10 epochs. An
  // empty framework list gives a row for the tool alone.
  const std::vector<Config> configs = {
      {"per-sample SGD, rate 5e-5 (the default)", {}, {}},
      {"per-sample SGD, cosine from 2e-3", {"--learning-rate", "2e-3", "--schedule", "cosine"}, {}},
      {"batch 64, momentum 0.9, rate 0.1, cosine",
       {"--batch-size", "64", "--optimizer", "momentum", "--learning-rate", "0.1", "--schedule", "cosine"},
       {"momentum", "64", "0.1", "0", "0"}},
      {"batch 64, AdamW 1e-3, decay 0.05, 5% warm-up + cosine",
       {"--batch-size", "64", "--optimizer", "adamw", "--learning-rate", "1e-3", "--weight-decay", "0.05", "--schedule",
        "cosine", "--warmup-epochs", "0.5"},
       {"adamw", "64", "1e-3", "0.05", "0.5"}},
  };
  std::printf("%-10s %-52s %10s %9s %9s\n", "trainer", "run", "test acc", "log loss", "seconds");
  for (const Config& config : configs) {
    print_row("morvane", config.name, tool_run(dir, config));
    if (framework && !config.framework.empty()) print_row("framework", config.name, framework_run(dir, config));
  }
  if (!framework) {
    std::printf(
        "(no framework runs: they want Debian's python3-torch and libopenblas0-pthread; with the reference\n"
        " BLAS alone the framework is some 100 times slower)\n");
  }
}

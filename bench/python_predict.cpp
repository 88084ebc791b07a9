// The Python package's predict_proba against the C library it wraps: the same
// model (the bootstrap weights), the same 100,000 generated records in memory
// as float32 rows, each side timed around its predict call alone, best of
// three. C calls morvane_predict once per thread on equal shares of the rows;
// Python runs predict_proba with threads=1 and with every CPU (its own split
// into chunks of 2,048 records). A third figure times predict_proba on the
// memory-mapped file itself (strided records, converted a chunk at a time).
#include "python_predict.h"

#include <morvane.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cpus.h"
#include "data/dataset.h"
#include "library_model.h"
#include "model/model.h"
#include "model/model_file.h"
#include "support/child_process.h"
#include "support/fixtures.h"

namespace {

constexpr std::size_t RECORDS = 100000;
constexpr int ROUNDS = 3;

const char* const PYTHON_TIMING = R"(
import sys, time
import numpy as np
import morvane

model = morvane.Model.load(sys.argv[1])
data = morvane.read_dataset(sys.argv[2])
rows = np.ascontiguousarray(data.features)

def best(threads, features):
    times = []
    for _ in range(int(sys.argv[4])):
        start = time.perf_counter()
        model.predict_proba(features, threads=threads)
        times.append(time.perf_counter() - start)
    return min(times)

print(best(1, rows), best(int(sys.argv[3]), rows), best(int(sys.argv[3]), data.features))
)";

// Seconds of morvane_predict over every row on `threads` threads, each on its
// own equal share (whole batches of 64).
double time_c(const morvane_model* model, const std::vector<float>& rows, int threads) {
  std::vector<float> probabilities(RECORDS * MORVANE_CLASSES);
  const std::size_t share = (RECORDS / threads + 63) / 64 * 64;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> team;
  for (std::size_t first = 0; first < RECORDS; first += share) {
    const std::size_t count = std::min(share, RECORDS - first);
    team.emplace_back([&, first, count] {
      morvane_predict(model, rows.data() + first * MORVANE_FEATURES, count, nullptr,
                      probabilities.data() + first * MORVANE_CLASSES, nullptr);
    });
  }
  team.clear();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes the rows as a training-data file (label 1) for the Python side.
void write_rows(const std::string& path, const std::vector<float>& rows) {
  std::vector<fixtures::Record> records(RECORDS);
  for (std::size_t n = 0; n < RECORDS; ++n) {
    std::copy_n(rows.data() + n * MORVANE_FEATURES, MORVANE_FEATURES, records[n].features.begin());
  }
  fixtures::write_dataset(path, records);
}

// The Python side's three best times, or an empty list when it failed.
std::vector<double> time_python(const std::string& model, const std::string& data, int threads) {
  const fixtures::RunResult result =
      fixtures::run({.program = MORVANE_PYTHON,
                     .args = {"-c", PYTHON_TIMING, model, data, std::to_string(threads), std::to_string(ROUNDS)},
                     .env = {"PYTHONPATH=" MORVANE_SOURCE_DIR "/python", "MORVANE_LIBRARY=" MORVANE_LIBRARY_PATH}});
  std::vector<double> times(3);
  if (result.exit_code != 0 || std::sscanf(result.out.c_str(), "%lf %lf %lf", &times[0], &times[1], &times[2]) != 3) {
    std::fputs(result.err.c_str(), stdout);
    return {};
  }
  return times;
}

}  // namespace

void run_python_predict_rates() {
  std::printf("\n== predict_proba from Python against morvane_predict from C (%zu records, best of %d) ==\n", RECORDS,
              ROUNDS);
  fixtures::TempDir scratch;
  const std::string model_path = scratch.file("model.bin");
  const std::string data_path = scratch.file("records.mvd");
  const std::vector<float> rows = generated_records(RECORDS, 2024);
  if (!save_bootstrap_model(model_path)) return;
  write_rows(data_path, rows);
  const LibraryModel model = load_library_model(model_path);
  if (!model) return;
  const int all = available_cpus();
  double c_one = 1e9, c_all = 1e9;
  for (int round = 0; round < ROUNDS; ++round) {
    c_one = std::min(c_one, time_c(model.get(), rows, 1));
    c_all = std::min(c_all, time_c(model.get(), rows, all));
  }
  const std::vector<double> python = time_python(model_path, data_path, all);
  if (python.empty()) {
    std::printf("the Python side failed (is numpy installed for %s?)\n", MORVANE_PYTHON);
    return;
  }
  const auto line = [](const char* label, double c, double py) {
    std::printf("%-32s C %6.2f s (%7.0f records/s)  Python %6.2f s (%7.0f records/s)  Python/C %.3fx\n", label, c,
                RECORDS / c, py, RECORDS / py, py / c);
  };
  line("1 thread:", c_one, python[0]);
  const std::string label = std::to_string(all) + " threads:";
  line(label.c_str(), c_all, python[1]);
  const std::string mapped = std::to_string(all) + " threads, memory-mapped file:";
  line(mapped.c_str(), c_all, python[2]);
}

// Fuzzes the reader of a sweep's plan (DIR/plan.jsonl), which `sweep run`,
// `sweep report` and the array tasks of `sweep slurm` trust to say what to
// run and where. The input is the plan file. A plan that is read keeps every
// run's folder and outputs inside the sweep, and its lines written again
// read back as the same runs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support.h"
#include "sweep/plan_file.h"

using fuzzing::check;

namespace {

struct Fixture {
  fuzzing::TempFolder folder{"plan"};
};

void write_file(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) fuzzing::fail("cannot write the plan");
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) fuzzing::fail("cannot write the plan");
  std::fclose(file);
}

// Inside the folder: relative, and never climbing out of it.
bool stays_inside(const std::string& path) {
  const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  return !normal.is_absolute() && !normal.empty() && *normal.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  write_file(plan_path(fixture.folder.path()), std::string(reinterpret_cast<const char*>(data), size));
  std::string error;
  const std::optional<Plan> plan = read_plan(fixture.folder.path(), error);
  if (!plan) {
    check(!error.empty(), "a plan refused without a reason");
    return 0;
  }
  std::string lines;
  for (const PlannedRun& run : plan->runs) {
    check(stays_inside(run.dir), "a run's folder outside the sweep");
    for (const char* option : {"--output", "--metrics", "--keep-best"}) {
      const auto value = run_argument(run, option);
      if (value && !(std::string_view(option) == "--metrics" && *value == "-")) {
        check(stays_inside(*value), "a run's output outside its folder");
      }
    }
    lines += plan_line(run) + "\n";
  }
  write_file(plan_path(fixture.folder.path()), lines);
  const std::optional<Plan> again = read_plan(fixture.folder.path(), error);
  check(again && again->runs.size() == plan->runs.size(), "the plan's lines written again are not read back");
  for (std::size_t n = 0; n < plan->runs.size(); ++n) {
    check(plan_line(again->runs[n]) == plan_line(plan->runs[n]), "a plan line written again reads as another run");
  }
  return 0;
}

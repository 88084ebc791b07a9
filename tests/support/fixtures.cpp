#include "support/fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace fixtures {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "morvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void write_dataset(const std::string& path, const std::vector<Record>& records, const DatasetHeader& header,
                   std::size_t trailing) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  for (const Record& record : records) {
    out.write(reinterpret_cast<const char*>(record.features.data()), INPUT_SIZE * sizeof(float));
    out.write(reinterpret_cast<const char*>(&record.label), sizeof record.label);
  }
  const std::vector<char> tail(trailing, '\x7f');
  out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<Record> records_with_labels(const std::vector<std::int32_t>& labels) {
  std::vector<Record> records(labels.size());
  for (std::size_t n = 0; n < labels.size(); ++n) records[n].label = labels[n];
  return records;
}

std::vector<Record> learnable_records(std::size_t count, std::uint32_t seed) {
  std::vector<Record> records(count);
  std::uint32_t state = seed;
  auto noise = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;  // [-0.5, 0.5)
  };
  for (std::size_t n = 0; n < count; ++n) {
    const int cls = static_cast<int>(n % CLASS_COUNT);
    records[n].label = cls + 1;
    for (int f = 0; f < INPUT_SIZE; ++f) {
      const float signal = (f % CLASS_COUNT == cls) ? 1.0f : 0.0f;
      records[n].features[f] = signal + 0.5f * noise();
    }
  }
  return records;
}

std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

std::string slurp_and_remove(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::remove(path.c_str());
  return text;
}

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  TempDir capture;
  const std::string out_path = capture.file("stdout");
  const std::string err_path = capture.file("stderr");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The caller's entries replace the parent's variables of the same name.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string inherited(*e);
    const bool overridden = std::any_of(env.begin(), env.end(),
                                        [&](const std::string& entry) { return name_of(entry) == name_of(inherited); });
    if (!overridden) env_strings.push_back(inherited);
  }
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  RunResult result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = slurp_and_remove(out_path);
  result.err = slurp_and_remove(err_path);
  return result;
}

RunResult run_trainer(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return run(MORVANE_TRAIN_PATH, args, env);
}

}  // namespace fixtures

// Fuzzes the state file of morvane-tool train ("<model>.state"), which a
// resume trusts only after its checksum and its range checks. Bit 0 of the
// first input byte: the rest is the state's content, and its SHA-256 is
// appended, so that the fields past the checksum are reached; else the rest
// is the whole file. What is read must fit a run or be refused, and a state
// read back from what it writes writes the same bytes again.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/sha256.h"
#include "run/state.h"
#include "support.h"

using fuzzing::check;

namespace {

struct Fixture {
  fuzzing::TempFolder folder{"state"};
  std::string path = folder.file("m.bin.state");
};

std::string with_checksum(std::string content) {
  const std::string hex = sha256_hex(content.data(), content.size());
  for (std::size_t n = 0; n < hex.size(); n += 2)
    content += static_cast<char>(std::stoi(hex.substr(n, 2), nullptr, 16));
  return content;
}

std::string file_bytes(const std::string& path) {
  std::string bytes;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, got);
    std::fclose(file);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static Fixture fixture;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) bytes = with_checksum(bytes);
  ResumeState state;
  if (!parse_state(bytes, state)) return 0;

  TrainCommand command;
  command.epochs = 3;
  if (data[0] & 2) command.shuffle = 7;
  DatasetCensus census{};
  census.training_samples = 18;
  census.valid_samples = 24;
  (void)snapshot_problem(state.committed, command, census, 24);
  if (state.pending) (void)snapshot_problem(*state.pending, command, census, 24);

  check(write_state(fixture.path, state), "a state that was read cannot be written");
  const std::string written = file_bytes(fixture.path);
  ResumeState again;
  check(parse_state(written, again), "a written state is not read back");
  check(write_state(fixture.path, again), "a state read back cannot be written");
  check(file_bytes(fixture.path) == written, "a state read back writes other bytes");
  return 0;
}

// Fuzzes the CSV importer of morvane-tool ("from-csv"). The first input byte
// picks the options: bit 0 --no-header; bits 1-2 the delimiter (',', ';',
// tab); bits 3-4 the label column (default, number 1, name "label", number
// 303); bit 5 --label-base 0; bit 6 --unlabelled. The rest is the CSV file.
// A header reaches the guesses about columns: an index column (left out
// only while it holds the row numbers) and two columns of the label's name.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "commands.h"
#include "data/dataset.h"
#include "support.h"

using fuzzing::check;

namespace {

// Turns each input into a command line and a CSV file, calls run_from_csv, and checks that its
// exit code, its two output streams and the files it leaves tell the same story. A good import is
// then read back through count_dataset, so the importer and the trainer's reader must agree on the
// rows. One Fixture serves all inputs, so a run has to leave the output path empty for the next
// one.
struct Fixture {
  fuzzing::MemoryFile csv;
  std::string folder;
  std::string out;
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-fuzz-csv-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern names the real folder only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) fuzzing::fail("mkdtemp failed");
    folder = pattern;
    out = folder + "/out.mvd";
  }
  ~Fixture() { std::filesystem::remove_all(folder); }
};

std::size_t count_of(const std::string& text, char c) {
  std::size_t n = 0;
  for (char t : text) n += t == c;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static Fixture fixture;
  fixture.csv.assign(std::span<const std::uint8_t>(data + 1, size - 1));

  const bool no_header = data[0] & 1;
  // The value 3 adds no option below, so it runs with the default delimiter just as 0 does. For
  // example, the byte 0x2A gives delimiter 1, label 1 and from_zero, with a header expected.
  const int delimiter = (data[0] >> 1) & 3;
  const int label = (data[0] >> 3) & 3;
  const bool from_zero = (data[0] >> 5) & 1;
  const bool unlabelled = (data[0] >> 6) & 1;
  std::vector<std::string> strings{"--in", fixture.csv.path(), "--out", fixture.out};
  if (no_header) strings.push_back("--no-header");
  if (delimiter == 1) strings.insert(strings.end(), {"--delimiter", ";"});
  if (delimiter == 2) strings.insert(strings.end(), {"--delimiter", "tab"});
  if (label == 1) strings.insert(strings.end(), {"--label-column", "1"});
  if (label == 2) strings.insert(strings.end(), {"--label-column", "label"});
  if (label == 3) strings.insert(strings.end(), {"--label-column", "303"});
  if (from_zero) strings.insert(strings.end(), {"--label-base", "0"});
  if (unlabelled) strings.push_back("--unlabelled");
  std::vector<char*> args;
  // These pointers reach into strings, which must not grow or change from here on.
  for (std::string& s : strings) args.push_back(s.data());

  fuzzing::StreamCapture capture;
  const int code = run_from_csv(args);
  capture.finish();

  for (const auto& entry : std::filesystem::directory_iterator(fixture.folder)) {
    check(!entry.path().filename().string().ends_with(".tmp"), "no temporary file is left");
  }
  // These two combinations must be refused whatever the CSV holds: 0x11 names a column without a
  // header, and 0x48 asks for a label column and no labels at once.
  if ((label == 2 && no_header) || (unlabelled && label != 0)) {
    check(code == 2, "a label column by name without a header is a usage error");
    check(!std::filesystem::exists(fixture.out), "nothing written on a usage error");
    return 0;
  }
  check(code == 0 || code == 1, "the import succeeds or fails with exit code 1");
  if (code == 1) {
    check(!std::filesystem::exists(fixture.out), "a failed import leaves nothing at the output path");
    check(capture.out().empty(), "a failed import prints nothing on standard output");
    check(!capture.err().empty() && capture.err().back() == '\n' && count_of(capture.err(), '\n') == 1,
          "a failed import says why on one line");
    return 0;
  }

  // Walks standard error line by line; 29 is the length of the prefix, and empty output skips the
  // loop.
  for (std::size_t at = 0; at < capture.err().size();) {
    check(capture.err().compare(at, 29, "morvane-tool from-csv: note: ") == 0,
          "a good import prints only notes on standard error");
    at = capture.err().find('\n', at);
    if (at == std::string::npos) break;
    ++at;
  }
  check(capture.out().starts_with("Imported ") && count_of(capture.out(), '\n') == 1, "one line says what was done");
  const std::uint64_t bytes = std::filesystem::file_size(fixture.out);
  // The size test comes first because the unsigned subtraction would wrap below 32. A file of just
  // the header passes, with 0 rows.
  check(bytes >= 32 && (bytes - 32) % RECORD_BYTES == 0, "the output is a header and whole records");
  const std::uint64_t rows = (bytes - 32) / RECORD_BYTES;
  // The text after the number matters: without it, a count of 1 would also match 12.
  check(capture.out().starts_with("Imported " + std::to_string(rows) + " records from "), "the count is right");

  // The trainer's own census reads every imported row as a valid record.
  TrainerOptions options;
  options.input_path = fixture.out.c_str();
  options.validation_interval = 0;
  DatasetCensus census;
  fuzzing::StreamCapture quiet;
  const int counted = count_dataset(options, census);
  quiet.finish();
  check(quiet.err().empty(), "the trainer's reader accepts the header");
  if (unlabelled) {
    check(census.valid_samples == 0, "every unlabelled row has label 0");
  } else {
    // A header-only import is a success, yet count_dataset returns 0 for it.
    check(census.valid_samples == rows && counted == (rows > 0 ? 1 : 0), "every imported row has a valid label");
  }
  check(std::filesystem::exists(fixture.out + ".label-base") == from_zero, "the label base is recorded when not 1");
  // A leftover file would fail the existence checks of a later input. Removing a path that does
  // not exist is no error, so the two side files may be absent.
  std::filesystem::remove(fixture.out);
  std::filesystem::remove(fixture.out + ".names");
  std::filesystem::remove(fixture.out + ".label-base");
  return 0;
}

#pragma once

// What `morvane-tool train` tells about a run, in two forms: the metrics
// file (JSON Lines: the run, each epoch, the end, appended and flushed as
// each happens) and the run record "<model>.json" (one object, rewritten
// whole at each checkpoint). Both are built from one RunRecord.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "formats/json_read.h"
#include "run/options.h"
#include "train/training_run.h"

// A data file as the records name it: its path, size and SHA-256.
struct FileIdentity {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Reads the whole file; false when it cannot be read.
bool identify_file(const std::string& path, FileIdentity& identity);

struct RunRecord {
  FileIdentity input;
  std::optional<FileIdentity> validation_data;
  std::string output;
  std::string options;  // the options object, as JSON
  Monitor monitor = Monitor::loss;
  std::optional<std::vector<std::string>> names;  // the input's feature names, from its ".names"
  int label_base = 1;
  std::vector<EpochEntry> epochs;
  std::optional<BestEpoch> best;
  std::string status = "running";  // running, completed, early_stop, interrupted, failed
  std::string reason;
  double wall_seconds = 0.0;
};

// The options object of both files.
std::string options_json(const TrainCommand& command);

// The lines of the metrics file, without their newline.
std::string run_line(const RunRecord& record, const std::optional<RunPosition>& resumed_at);
std::string epoch_line(const EpochEntry& entry);
std::string end_line(const RunRecord& record, double seconds);

// The run record's document.
std::string run_record_json(const RunRecord& record);

// Writes the run record through "<path>.tmp"; false (errno set) when it failed.
bool write_run_record(const std::string& path, const RunRecord& record);

// The one reader of a run record, for every command that reads one back:
// its document as JSON, an object in which no object names a member twice
// (the writer never does, so a record that does was not written by it, and
// every reader refuses it alike). Nothing otherwise, with why.
std::optional<JsonNode> parse_run_record(std::string_view text, std::string& why);

// The metrics file: standard output for "-", else a file appended to, each
// line flushed as it is written.
class MetricsFile {
 public:
  MetricsFile() = default;
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;
  ~MetricsFile();

  // A new file (emptied), or with `keep` the first `keep` bytes of the
  // existing one kept and the rest cut; false (errno set) when it cannot be
  // opened, or is shorter than `keep`.
  bool open(const std::string& path, std::optional<std::uint64_t> keep = std::nullopt);
  bool is_open() const { return stream_ != nullptr; }
  // Writes one line and flushes it; false (errno set) when that failed.
  bool write(const std::string& line);
  // Bytes in the file so far.
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::FILE* stream_ = nullptr;
  bool owned_ = false;
  std::uint64_t bytes_ = 0;
};

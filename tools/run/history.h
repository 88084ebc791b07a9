#pragma once

// The history of a training run, epoch by epoch, from any of the files that
// record one: the console log of morvane-train, the metrics file (JSON
// Lines) of morvane-tool train, or its run record (the model's ".json").
// curve draws it; report shows it beside the run's settings.
#include <optional>
#include <string>

#include <string_view>
#include <utility>
#include <vector>
#include "formats/json_read.h"

struct EpochPoint {
  int run = 1;          // from 1; a fresh start begins the next
  long long epoch = 0;  // counted on across resumed runs
  int log_epoch = 0;    // as the file numbers it
  unsigned long long trained = 0;
  double loss = 0.0;  // mean training loss
  bool validated = false;
  unsigned long long correct = 0, evaluated = 0;
  double accuracy = 0.0;         // percent
  double validation_loss = 0.0;  // NaN when the file has none
  double learning_rate = 0.0;    // of the epoch's first step; NaN when the file has none
  bool best = false;             // the best epoch so far, as the run judged it
  bool resumed = false;          // the first epoch after a resume
};

// One epoch line of a trainer's log
//   Epoch N complete: trained=T loss=L[, validation=C/E (P%)]
// or false for any other line.
bool parse_epoch_line(const std::string& line, EpochPoint& point);

// Reads the lines of trainer logs one by one and numbers their epochs: a
// resumed run ("Resuming from existing trained weights.", or epoch numbers
// that start again without a fresh start) continues the count; a fresh start
// ("... bootstrap weights.") begins a new run.
class EpochSeries {
 public:
  void read(const std::string& line);
  std::vector<EpochPoint> points;

 private:
  int run_ = 1;
  long long offset_ = 0;
  bool fresh_ = false, resumed_ = false;
};

enum class HistorySource { log, metrics, run_record };

struct RunHistory {
  std::string path;
  HistorySource source = HistorySource::log;
  std::vector<EpochPoint> points;
  // What the file says of the run, as label and text, in the order shown.
  std::vector<std::pair<std::string, std::string>> facts;
  std::string ended;  // why the run ended ("completed", "early_stop", ...); empty while unknown
  std::optional<long long> best_epoch;
  std::optional<long long> early_stop_epoch;  // the last epoch of a run stopped early
  std::vector<std::string> feature_names;     // the run record's, when it has them
  std::optional<JsonNode> options;            // the run's options object, when the file has one
};

// Reads `path` ("-" for standard input): a file that starts with '{' is a
// metrics file or a run record, any other a trainer's log. On a file that
// cannot be read or is damaged, prints one line naming the file (and the
// line) and gives false.
bool read_run_history(std::string_view command, const std::string& path, RunHistory& history);

// "a.log", "metrics.jsonl": how a history is named on a chart.
std::string history_label(const std::string& path);

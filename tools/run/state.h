#pragma once

// The state file "<model>.state": what an exact resume needs beside the
// model file. It names the data it goes with (size and SHA-256), the options
// that change the result, the digest of the model file it was saved with,
// where the run stands (epoch, place in the epoch, the sums so far), the
// finished epochs and the best one, and how far the metrics file had got.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "run/options.h"
#include "run/record.h"
#include "train/training_run.h"

struct ResumeState {
  std::uint64_t input_bytes = 0;
  std::string input_sha256;
  std::string settings;  // settings_text() of the run
  std::string model_digest;
  RunPosition position;
  std::optional<std::uint64_t> metrics_bytes;  // none: no metrics file (or standard output)
  double wall_seconds = 0.0;
  std::optional<BestEpoch> best;
  std::vector<EpochEntry> epochs;
};

// The options that change the result, one "option value" a line (the
// validation file by its size and SHA-256).
std::string settings_text(const TrainCommand& command, const std::optional<FileIdentity>& validation_data);

// The first line where the settings differ, as "--opt: A in the interrupted run, B now".
std::string settings_difference(const std::string& saved, const std::string& now);

// A digest of the model file that holds the model's parameters, as hex.
std::string model_digest(const TacticalModel& model);

// Written through "<path>.tmp"; false (errno set) when it failed.
bool write_state(const std::string& path, const ResumeState& state);

enum class StateRead { missing, read, damaged };
StateRead read_state(const std::string& path, ResumeState& state);

#pragma once

// The state file "<model>.state": what an exact resume needs beside the
// model file. It names the data it goes with (size and SHA-256) and the
// options that change the result, then where the run stands after its last
// save: the digest of the model file that save left, the place in the epoch
// and the sums so far, the finished epochs and the best one, and how far the
// metrics file had got. While a save is under way it holds the same for the
// model being committed, so that whichever model a crash leaves at the
// output path, the state names the place that model goes with. The whole
// content is covered by a SHA-256.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "model/model.h"
#include "run/options.h"
#include "run/record.h"
#include "train/training_run.h"

// Where the run stands after one save.
struct RunSnapshot {
  std::string model_digest;  // empty: no model saved by this run; it starts from its seed's weights
  RunPosition position;
  std::optional<std::uint64_t> metrics_bytes;  // none: no metrics file (or standard output)
  double wall_seconds = 0.0;
  double epoch_seconds = 0.0;  // the time spent so far in the epoch under way
  std::optional<BestEpoch> best;
  std::vector<EpochEntry> epochs;
};

struct ResumeState {
  std::uint64_t input_bytes = 0;
  std::string input_sha256;
  std::string settings;  // settings_text() of the run
  RunSnapshot committed;
  std::optional<RunSnapshot> pending;  // the save under way, whose model may or may not stand yet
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

// A state file of version 1 (no checksum, no save under way) is still read.
enum class StateRead { missing, read, damaged };
StateRead read_state(const std::string& path, ResumeState& state);
// The same from the file's bytes: false when they are not a whole state file.
bool parse_state(const std::string& bytes, ResumeState& state);

// What a snapshot may hold in a run of `command` on the data `census`
// counted (`record_count` records in the file): empty when it fits, else why
// not, as "the epoch 99 is past the run's 3 epochs".
std::string snapshot_problem(const RunSnapshot& snapshot, const TrainCommand& command, const DatasetCensus& census,
                             std::uint64_t record_count);

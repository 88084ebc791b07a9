#pragma once

// What `morvane-tool train` makes sure of before it writes anything: that
// no other run writes its files, that its data files are ones a pass can
// read again from their start, that a validation exists where an option
// needs one, and what a resume finds beside the model (a metrics file as the
// stop left it, or a run that had already finished).
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/output_lock.h"
#include "run/options.h"
#include "run/record.h"

// The locks of the output, the kept best model and the metrics file.
using RunLocks = std::array<OutputLock, 3>;

// Takes every lock; the refusal's text when another run holds one, else empty.
std::string lock_outputs(const TrainCommand& command, RunLocks& locks);

// Why `path` cannot serve as `what` ("training data"), found without
// opening it: a pipe, a device or a socket. Empty otherwise (what cannot be
// read at all is met when it is read).
std::string data_file_problem(const std::string& what, const std::string& path);

// Why --keep-best or --patience cannot work with `validation_records`
// records to validate on; empty when they can.
std::string validation_problem(const TrainCommand& command, std::uint64_t validation_records);

// Why the validation data cannot validate a model of the training data:
// both carry column names, and they differ. Empty otherwise.
std::string validation_columns_problem(const TrainCommand& command);

// Why the metrics file cannot go on from `bytes`, the length the state
// recorded; empty when it can (or there is none to go on with).
std::string metrics_problem(const TrainCommand& command, const std::optional<std::uint64_t>& bytes);

// How the run whose record stands beside the output ended ("completed",
// "stopped early"), when it finished with the options of `command` (its
// thread count and checkpoints aside) on the data `now` names and its model
// is still there; empty otherwise.
std::string finished_run(const TrainCommand& command, const RunRecord& now);

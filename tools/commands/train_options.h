#pragma once

// The command line of `morvane-tool train`. Every value is read whole and
// checked, and every output path is checked against the inputs and the other
// outputs, before anything is read or written.
#include <optional>
#include <span>
#include <string_view>

#include "run/options.h"

// Fills `command` from the arguments after "train". Returns the exit code
// when the command line ends the command (help: 0; a refusal: 2, after its
// one line on standard error), nothing when the run should start.
std::optional<int> parse_train_command(std::span<char* const> args, TrainCommand& command);

// Whether `name` ("--learning-rate") is one of train's options that takes a
// value: what a sweep's plan may set for its runs.
bool is_train_value_option(std::string_view name);

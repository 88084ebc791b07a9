#pragma once

// The command line of `morvane-tool train`. Every value is read whole and
// checked, and every output path is checked against the inputs and the other
// outputs, before anything is read or written.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/args.h"
#include "run/options.h"

// Reads train's options in `parsed` into `command`, each value checked as
// train checks it, then the options that need or exclude each other. The
// paths are only taken, not looked at, and --threads is left to the caller
// (it is the running machine's, not the run's). False after the first refusal's line
// on standard error, under `command_name`.
bool read_train_values(std::string_view command_name, const ParsedArgs& parsed, TrainCommand& command);

// The paths of `command`: every output a file that may be replaced, in a
// folder that exists, and neither an input nor another output. False after
// the refusal's line.
bool check_train_paths(std::string_view command_name, const TrainCommand& command);

// read_train_values on the arguments of a train command line (after
// "train"), for a command that plans train runs: false after the refusal's
// line, under `command_name`.
bool check_train_arguments(std::string_view command_name, std::span<const std::string> args);

// Fills `command` from the arguments after "train". Returns the exit code
// when the command line ends the command (help: 0; a refusal: 2, after its
// one line on standard error), nothing when the run should start.
std::optional<int> parse_train_command(std::span<char* const> args, TrainCommand& command);

// Whether `name` ("--learning-rate") is one of train's options that takes a
// value: what a sweep's plan may set for its runs.
bool is_train_value_option(std::string_view name);

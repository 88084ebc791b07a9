#pragma once

// The options that several commands take, read from their command lines in
// one way: the thread count, progress, the models, the label base and the
// settings of a command that scores a model on records.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.h"
#include "io/progress.h"
#include "run/model_use.h"
#include "scoring/scoring.h"

// --threads, else MORVANE_THREADS, in parse_thread_count's grammar (a whole
// number from 1 to MAX_THREADS, or auto); without either, `fallback`. On a
// bad value prints the usage error and leaves `ok` false.
int threads_option(std::string_view command, const ParsedArgs& parsed, int fallback, bool& ok);

// The options every long command takes, and their reading.
inline constexpr KnownOption PROGRESS_OPTION{"--progress", false};
inline constexpr KnownOption QUIET_OPTION{"--quiet", false};
ProgressMode progress_mode(const ParsedArgs& parsed);
// Their help lines, in every command's help: the descriptions from
// `column` on, as the command's other options have theirs, wrapped within
// HELP_WIDTH characters.
void print_progress_help(std::size_t column);
inline constexpr std::size_t HELP_WIDTH = 80;

// --delimiter: one character other than '"' and space, or 'tab' (also
// "\t"); `fallback` when it is not given. On a bad value prints the usage
// error and leaves `ok` false.
char delimiter_option(std::string_view command, const ParsedArgs& parsed, char fallback, bool& ok);

// Every --model, in the order given.
std::vector<const char*> model_paths(const ParsedArgs& parsed);

// For a command that scores one model: the usage error, and its exit code,
// when --model is given more than once.
std::optional<int> refuse_several_models(std::string_view command, const ParsedArgs& parsed);

// --label-base when given (0 or 1; anything else is a usage error that
// leaves `ok` false), else the base recorded beside `data_path`.
int label_base_option(std::string_view command, const ParsedArgs& parsed, std::string_view data_path, bool& ok);

// The number of the first class as shown: --label-base, else the one kept
// beside the data, else the one the models record (the first that records
// one; models recording different ones are refused), else 1. A bad
// --label-base, or models that disagree, print the usage error and leave
// `ok` false.
int shown_label_base(std::string_view command, const ParsedArgs& parsed, const std::string& data_path,
                     std::span<const std::optional<ModelUse>> uses, bool& ok);

// --class-names: a file of one name a line, or 7 names between commas;
// prints the usage error and gives its exit code on a bad one.
int read_class_names(std::string_view command, std::string_view value, std::array<std::string, CLASS_COUNT>& names);

// Whether a command takes several --model options, used as one model.
enum class ModelCount { one, several };

// Reads the scoring settings (and --json, --normalize); prints the usage
// error and gives its exit code on a bad one, EXIT_OK otherwise.
int read_scoring_settings(std::string_view command, const ParsedArgs& parsed, ModelCount model_count,
                          ScoringSettings& settings);

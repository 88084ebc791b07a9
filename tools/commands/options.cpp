/*
 * Turns parsed command-line options into checked settings for the commands that share them. Most
 * helpers take an ok flag: on a bad value they report it, clear the flag and return a usable
 * stand-by, so the caller can check several options before it gives up. The others return an exit
 * code, or an optional one that is empty when there is nothing to refuse. read_scoring_settings
 * ties them together: it checks the options first, then consults the records kept with the models
 * and the data, and fills in one ScoringSettings.
 */
#include "commands/options.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/file_handle.h"
#include "base/thread_count.h"
#include "io/failure.h"
#include "io/line_reader.h"
#include "run/label_base.h"

// Accepts a file with one name a line or a list between commas, and stores the names only once
// their number is right, so a failure leaves names untouched.
int read_class_names(std::string_view command, std::string_view value, std::array<std::string, CLASS_COUNT>& names) {
  std::vector<std::string> list;
  std::error_code error;
  // A value that names an existing regular file is read as a file, even if it contains commas;
  // anything else is taken as the list itself.
  if (std::filesystem::is_regular_file(std::string(value), error)) {
    const std::string path(value);
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) return report_failure(command, "cannot open '%s': %s", path.c_str(), std::strerror(errno));
    std::string line;
    // Stops at the first result that is not a line, whatever the reason, and leaves it to the
    // count below to accept or refuse what was read.
    for (LineRead read; (read = read_line(file.get(), line, 4096)) == LineRead::line;) {
      // Drops the carriage return of a CRLF file, which would otherwise become part of the name
      // and make a blank line look filled.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) list.push_back(line);
    }
    if (list.size() != CLASS_COUNT) {
      return usage_error(command, "--class-names file '" + path + "' holds " + std::to_string(list.size()) +
                                      " names, one a line; it needs 7");
    }
  } else {
    // For "a,b" the first round takes "a" and moves start to 2. The second finds no comma, and
    // substr cuts the huge length down to the rest, "b". Empty entries are kept, unlike blank
    // lines in a file, so "a,b," counts as three.
    for (std::size_t start = 0;;) {
      const std::size_t comma = value.find(',', start);
      list.emplace_back(value.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (list.size() != CLASS_COUNT) {
      return usage_error(
          command, "--class-names needs a file of 7 names or 7 names between commas, not '" + std::string(value) + "'");
    }
  }
  for (int k = 0; k < CLASS_COUNT; ++k) names[k] = list[k];
  return EXIT_OK;
}

// The option wins over the environment variable, and the variable over the fallback, which is
// returned unchecked. name follows the source, so the message blames the one that was really used.
int threads_option(std::string_view command, const ParsedArgs& parsed, int fallback, bool& ok) {
  std::string name = "--threads";
  std::string text;
  if (const auto given = parsed.value(name)) {
    text = *given;
  } else if (const char* variable = std::getenv("MORVANE_THREADS")) {
    name = "MORVANE_THREADS";
    text = variable;
  } else {
    return fallback;
  }
  if (const auto count = parse_thread_count(text)) return *count;
  // Speaks up only if no earlier option has failed, so one run reports one usage error; the flag
  // is cleared either way.
  if (ok) {
    usage_error(command, name + " needs a whole number from 1 to " + std::to_string(MAX_THREADS) + ", or auto, not '" +
                             text + "'");
  }
  ok = false;
  return 1;
}

void print_progress_help(std::size_t column) {
  const auto print = [column](std::string_view option, std::string_view text) {
    std::string line = "  " + std::string(option);
    // Pads to the text column, or adds one space if the option already reaches it. With column 20,
    // a start of 9 characters gets 11 spaces and an emptied continuation line gets 20.
    const auto indent = [&] { line.append(line.size() < column ? column - line.size() : 1, ' '); };
    indent();
    bool first = true;
    while (!text.empty()) {
      const std::size_t space = text.find(' ');
      const std::string_view word = text.substr(0, space);
      text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
      // The added 1 is the space before the word. The first word on a line is placed even if it is
      // too long, so an overlong word cannot cause a line without text.
      if (!first && line.size() + 1 + word.size() > HELP_WIDTH) {
        std::printf("%s\n", line.c_str());
        line.clear();
        indent();
        first = true;
      }
      if (!first) line += ' ';
      line += word;
      first = false;
    }
    // The loop prints a line only when the next word does not fit, so the last one is still
    // waiting here.
    std::printf("%s\n", line.c_str());
  };
  print(PROGRESS_OPTION.name,
        "a plain progress line on standard error every second (default: a rewritten line on a terminal, "
        "otherwise one every ten seconds once ten have passed)");
  print(QUIET_OPTION.name, "no progress lines");
}

char delimiter_option(std::string_view command, const ParsedArgs& parsed, char fallback, bool& ok) {
  const auto text = parsed.value("--delimiter");
  if (!text) return fallback;
  // Takes the word tab or the two typed characters backslash and t, as a real tab is awkward to
  // type in a shell.
  if (*text == "tab" || *text == "\\t") return '\t';
  if (text->size() == 1 && (*text)[0] != '"' && (*text)[0] != ' ') return (*text)[0];
  if (ok) usage_error(command, "--delimiter needs one character other than '\"' and space, or 'tab'");
  ok = false;
  return fallback;
}

// Quiet wins when both options are given.
ProgressMode progress_mode(const ParsedArgs& parsed) {
  if (parsed.has(QUIET_OPTION.name)) return ProgressMode::quiet;
  if (parsed.has(PROGRESS_OPTION.name)) return ProgressMode::plain;
  return ProgressMode::automatic;
}

// Collects each --model in the order given. The pointers borrow the argument strings, so they hold
// only as long as those do.
std::vector<const char*> model_paths(const ParsedArgs& parsed) {
  std::vector<const char*> paths;
  for (const auto& [option, value] : parsed.values) {
    if (option == "--model") paths.push_back(value.data());
  }
  return paths;
}

std::optional<int> refuse_several_models(std::string_view command, const ParsedArgs& parsed) {
  const std::size_t count = model_paths(parsed).size();
  if (count <= 1) return std::nullopt;
  return usage_error(command, "--model is given " + std::to_string(count) + " times; " + std::string(command) +
                                  " takes one model (eval and predict take several, used as one)");
}

// An explicit option spares the lookup of the recorded base. The 1 returned on a bad value only
// fills the place; callers go by ok.
int label_base_option(std::string_view command, const ParsedArgs& parsed, std::string_view data_path, bool& ok) {
  const auto text = parsed.value("--label-base");
  if (!text) return recorded_label_base(command, data_path);
  if (*text != "0" && *text != "1") {
    if (ok) usage_error(command, "--label-base is 0 or 1, not '" + std::string(*text) + "'");
    ok = false;
    return 1;
  }
  return *text == "0" ? 0 : 1;
}

// Picks the base in order of precedence: the option, then the one kept beside the data, then the
// one the models agree on. If none of these exists, label_base_option decides.
int shown_label_base(std::string_view command, const ParsedArgs& parsed, const std::string& data_path,
                     std::span<const std::optional<ModelUse>> uses, bool& ok) {
  std::error_code ignored;
  const bool kept = std::filesystem::exists(label_base_path(data_path), ignored);
  const std::optional<ModelUse>* recorded = nullptr;
  for (const auto& use : uses) {
    if (recorded == nullptr && use && use->label_base) recorded = &use;
  }
  if (parsed.value("--label-base") || kept || recorded == nullptr) {
    return label_base_option(command, parsed, data_path, ok);
  }
  const ModelUse& first = **recorded;
  for (const auto& use : uses) {
    // Models without a recorded base are passed over. Bases 0, none, 0 give 0, whereas 0 and 1 are
    // refused, since one set of class numbers could not suit both.
    if (!use || !use->label_base || *use->label_base == *first.label_base) continue;
    ok = false;
    usage_error(command, "the models number their classes from different bases (" + std::to_string(*first.label_base) +
                             " in " + "'" + first.record_path + "'" + ", " + std::to_string(*use->label_base) + " in " +
                             "'" + use->record_path + "'" + "); --label-base chooses how they are shown");
    return 1;
  }
  return *first.label_base;
}

// Checks run from cheap to costly: conflicts between options, then their values, and only then the
// records of models and data. Anything other than EXIT_OK means settings may be partly filled and
// must not be used.
int read_scoring_settings(std::string_view command, const ParsedArgs& parsed, ModelCount model_count,
                          ScoringSettings& settings) {
  bool ok = true;
  settings.models = model_paths(parsed);
  if (model_count == ModelCount::one) {
    if (const auto refused = refuse_several_models(command, parsed)) return *refused;
  }
  settings.model = required_option(command, parsed, "--model", ok).data();
  // With several models the first one given stands as the single model, whichever one
  // required_option returned.
  if (!settings.models.empty()) settings.model = settings.models.front();
  const auto test = parsed.value("--test");
  if (test && parsed.value("--input")) return usage_error(command, "give --input (training data) or --test, not both");
  if (test && (parsed.has("--split") || parsed.has("--no-validation"))) {
    return usage_error(command, "--test scores every record; --split and --no-validation are for --input");
  }
  settings.input = test ? test->data() : required_option(command, parsed, "--input", ok).data();
  settings.sample_limit = count_option(command, parsed, "--max-samples", 0, ok);
  settings.threads = threads_option(command, parsed, auto_thread_count(), ok);
  // Reports the failures gathered so far, before any model's record is read.
  if (!ok) return EXIT_USAGE;
  std::vector<std::optional<ModelUse>> uses;
  // One entry for each model in the same order, empty entries included, so uses and
  // settings.models can be paired by position.
  for (const char* model : settings.models) uses.push_back(read_model_use(command, model));
  if (const auto refused =
          match_columns(command, uses, settings.models, settings.input, parsed.has("--reorder"), settings.columns)) {
    return *refused;
  }
  settings.label_base = shown_label_base(command, parsed, settings.input, uses, ok);
  if (!ok) return EXIT_USAGE;
  settings.validation_interval = parsed.has("--no-validation") ? 0 : VALIDATION_INTERVAL;
  settings.json = parsed.has("--json");
  settings.progress = progress_mode(parsed);
  settings.normalize = parsed.has("--normalize");
  if (const auto names = parsed.value("--class-names")) {
    if (const int code = read_class_names(command, *names, settings.class_names); code != EXIT_OK) return code;
  }
  // --split together with --test was refused above, so the block below cannot undo this choice.
  if (test) {
    settings.split = Split::all;
    settings.split_name = "test";
    settings.split_given = true;
  }
  if (const auto split = parsed.value("--split")) {
    if (*split == "validation") {
      settings.split = Split::validation;
    } else if (*split == "training") {
      settings.split = Split::training;
    } else if (*split == "all") {
      settings.split = Split::all;
    } else {
      return usage_error(command, "--split is validation, training or all, not '" + std::string(*split) + "'");
    }
    settings.split_name = split->data();
    settings.split_given = true;
  }
  return EXIT_OK;
}

/*
 * Turns the runs of a sweep into lines of JSON and back, and derives the paths of a run's files
 * from its folder and arguments. Writing goes through an indenting writer into memory and is then
 * squeezed onto one line. Reading takes the file line by line, checks each line by itself, then
 * against the ids and folders of the lines before it, and gives up at the first bad one. The path
 * functions build on each other, from the run's folder to the model to its record, and rest on the
 * --output that reading insists on.
 */
#include "sweep/plan_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/file_handle.h"
#include "formats/json.h"
#include "formats/json_read.h"
#include "formats/number_text.h"
#include "formats/utf8.h"
#include "io/input_files.h"

namespace {

// The text JsonWriter makes of one value written through `write`.
template <class Write>
std::string json_text(Write write) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* memory = open_memstream(&buffer, &size);
  if (memory == nullptr) return {};
  {
    // The block ends the writer's life before the stream it writes to is closed.
    JsonWriter json(memory);
    write(json);
  }
  // Closing flushes the stream, and only then are `buffer` and `size` sure to be set. The buffer
  // is malloc's and stays ours to free, so the text is copied out first.
  std::fclose(memory);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// JSON text on one line: JsonWriter indents, which a JSON Lines file cannot.
std::string one_line(const std::string& text) {
  std::string out;
  // Layout is dropped only outside strings, so a value such as "a: b" keeps its space. `escaped`
  // covers the one character after a backslash, so that the quote in "a\"b" does not end the
  // string early.
  bool in_string = false, escaped = false;
  for (std::size_t n = 0; n < text.size(); ++n) {
    const char c = text[n];
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    // A line feed goes together with the indentation after it. A raw one cannot be part of a
    // value, since JSON escapes it inside strings.
    if (c == '\n') {
      while (n + 1 < text.size() && text[n + 1] == ' ') ++n;
      continue;
    }
    if (c == ' ' && !out.empty() && out.back() == ':') continue;
    out.push_back(c);
  }
  return out;
}

// A run's folder may not leave the sweep's folder.
bool is_inside(const std::string& dir) {
  // Judged by path components, not by text: "a..b" passes, while "runs/../x" is refused even
  // though it would end up inside.
  const std::filesystem::path path(dir);
  if (dir.empty() || path.is_absolute()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

// Holds an id to 1 to 64 characters that can also serve as a file name, hence no "." or "..". The
// cast matters because isalnum is undefined for a negative char.
bool is_plain_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return id != "." && id != "..";
}

// Checks one parsed line; an empty string when it is a usable run.
std::string read_run(const JsonNode& line, PlannedRun& run) {
  if (!line.is(JsonNode::Kind::object)) return "not a JSON object";
  const auto id = json_string(line, "id");
  if (!id || !is_plain_id(*id)) return "\"id\" must be a string of letters, digits, '-', '_' or '.'";
  run.id = *id;
  const JsonNode* config = line.member("config");
  const auto config_number =
      config != nullptr && config->is(JsonNode::Kind::number) ? to_count(config->text) : std::nullopt;
  if (!config_number) return "\"config\" must be a whole number";
  run.config = *config_number;
  // Settings may be absent; when present they keep the order of the file.
  if (const JsonNode* settings = line.member("settings"); settings != nullptr) {
    if (!settings->is(JsonNode::Kind::object)) return "\"settings\" must be an object of strings";
    for (std::size_t n = 0; n < settings->names.size(); ++n) {
      if (!settings->items[n].is(JsonNode::Kind::string)) return "\"settings\" must be an object of strings";
      run.settings.emplace_back(settings->names[n], settings->items[n].text);
    }
  }
  // A missing seed and a null one mean the same, as do a missing and a null fold or folds below.
  // The seed stays text and is not parsed as a number.
  if (const JsonNode* seed = line.member("seed"); seed != nullptr && !seed->is(JsonNode::Kind::null)) {
    if (!seed->is(JsonNode::Kind::string)) return "\"seed\" must be a string or null";
    run.seed = seed->text;
  }
  for (const char* name : {"fold", "folds"}) {
    const JsonNode* value = line.member(name);
    if (value == nullptr || value->is(JsonNode::Kind::null)) continue;
    const auto number = value->is(JsonNode::Kind::number) ? to_count(value->text) : std::nullopt;
    if (!number) return std::string("\"") + name + "\" must be a whole number or null";
    (std::string_view(name) == "fold" ? run.fold : run.folds) = *number;
  }
  const auto dir = json_string(line, "dir");
  if (!dir || !is_inside(*dir)) return "\"dir\" must be a relative path inside the sweep's folder";
  run.dir = *dir;
  const JsonNode* args = line.member("args");
  if (args == nullptr || !args->is(JsonNode::Kind::array) || args->items.empty()) {
    return "\"args\" must be a non-empty array of strings";
  }
  for (const JsonNode& arg : args->items) {
    if (!arg.is(JsonNode::Kind::string)) return "\"args\" must be a non-empty array of strings";
    run.args.push_back(arg.text);
  }
  if (run.args.front() != "train") return "\"args\" must start with \"train\"";
  // Only the two-word form counts here, because run_model_path finds the model the same way: a
  // lone --output=model.bin is refused.
  const auto output = run_argument(run, "--output");
  if (!output || output->empty()) return "\"args\" name no --output";
  // Every file the run writes stays in its folder, however the option is given.
  for (std::size_t n = 1; n < run.args.size(); ++n) {
    // Each occurrence is checked, not just the last, and in both forms: "--metrics" followed by
    // "../m" and "--metrics=../m" are refused alike.
    for (const std::string_view option : {"--output", "--metrics", "--keep-best"}) {
      const std::string& arg = run.args[n];
      std::optional<std::string> value;
      if (arg == option && n + 1 < run.args.size()) value = run.args[n + 1];
      if (arg.size() > option.size() && arg.starts_with(option) && arg[option.size()] == '=') {
        value = arg.substr(option.size() + 1);
      }
      if (value && !(option == "--metrics" && *value == "-") && !is_inside(*value)) {
        return "\"args\" give " + std::string(option) + " '" + *value +
               "', outside the run's folder (a relative path that does not climb out)";
      }
    }
  }
  return {};
}

}  // namespace

std::string plan_path(const std::string& folder) { return (std::filesystem::path(folder) / "plan.jsonl").string(); }

// Absent seed, fold and folds are written as null, which read_run takes as absent, so a run
// survives the round trip. The result is empty if the memory stream cannot be opened.
std::string plan_line(const PlannedRun& run) {
  return one_line(json_text([&run](JsonWriter& json) {
    json.begin_object();
    json.field("id", std::string_view(run.id)).field("config", static_cast<std::uint64_t>(run.config));
    json.key("settings").begin_object();
    for (const auto& [name, value] : run.settings) json.field(name, std::string_view(value));
    json.end_object();
    json.key("seed");
    run.seed ? json.value(std::string_view(*run.seed)) : json.null();
    json.key("fold");
    run.fold ? json.value(*run.fold) : json.null();
    json.key("folds");
    run.folds ? json.value(*run.folds) : json.null();
    json.field("dir", std::string_view(run.dir));
    json.key("args").begin_array();
    for (const std::string& arg : run.args) json.value(std::string_view(arg));
    json.end_array();
    json.end_object();
  }));
}

std::optional<Plan> read_plan(const std::string& folder, std::string& error) {
  const std::string path = plan_path(folder);
  bool not_regular = false;
  FileHandle file = open_regular_file(path.c_str(), not_regular);
  if (!file) {
    error = "'" + folder + "' is not a sweep: cannot open '" + path +
            "': " + (not_regular ? "not a regular file" : std::strerror(errno));
    return std::nullopt;
  }
  Plan plan{.folder = folder, .runs = {}};
  std::set<std::string> ids, dirs;
  std::string line;
  std::size_t number = 0;
  // Sets `error` and gives the empty result in one expression. `number` counts from 1 and includes
  // blank lines, so it matches what an editor shows.
  auto bad = [&](const std::string& what) {
    error = path + ":" + std::to_string(number) + ": " + what;
    return std::nullopt;
  };
  // A last line without a line feed is still read: the loop ends on EOF only after that line is
  // handled, or at once when nothing was collected.
  for (int c = 0; c != EOF;) {
    line.clear();
    while ((c = std::fgetc(file.get())) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF && line.empty()) break;
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;  // blank lines are allowed
    // Text that is not UTF-8 would be written back as U+FFFD, another run.
    if (!is_well_formed_utf8(line)) return bad("not valid UTF-8");
    std::string why;
    const auto parsed = parse_json(line, why);
    if (!parsed) return bad("not valid JSON (" + why + ")");
    PlannedRun run;
    // On failure `run` may be half filled; it is dropped with the return.
    why = read_run(*parsed, run);
    if (!why.empty()) return bad(why);
    if (!ids.insert(run.id).second) return bad("run id '" + run.id + "' is used by an earlier line");
    // Normalized first, so that "runs/0003" and "runs/./0003" count as one folder and two runs
    // cannot write over each other.
    if (!dirs.insert(std::filesystem::path(run.dir).lexically_normal().string()).second) {
      return bad("folder '" + run.dir + "' is used by an earlier line");
    }
    plan.runs.push_back(std::move(run));
  }
  // fgetc gives EOF for a read error as well; without this check a plan cut short by one would
  // pass as a smaller plan.
  if (std::ferror(file.get())) {
    error = "cannot read '" + path + "'";
    return std::nullopt;
  }
  if (plan.runs.empty()) {
    error = "'" + path + "' holds no run";
    return std::nullopt;
  }
  return plan;
}

// Starts after "train" and stops before the last argument, which has no value behind it. The scan
// goes on after a match, so "--seed 1 --seed 2" gives 2.
std::optional<std::string> run_argument(const PlannedRun& run, std::string_view option) {
  std::optional<std::string> found;
  for (std::size_t n = 1; n + 1 < run.args.size(); ++n) {
    if (run.args[n] == option) found = run.args[n + 1];
  }
  return found;
}

std::string run_folder(const Plan& plan, const PlannedRun& run) {
  return (std::filesystem::path(plan.folder) / run.dir).string();
}

// For the folder "sweep", a run in "runs/0003" and --output model.bin this gives
// sweep/runs/0003/model.bin. An absolute output is kept as it is; read_plan lets none through, but
// a run built in memory may have one.
std::string run_model_path(const Plan& plan, const PlannedRun& run) {
  const std::filesystem::path output(run_argument(run, "--output").value_or(""));
  return output.is_absolute() ? output.string() : (std::filesystem::path(run_folder(plan, run)) / output).string();
}

// The suffix is added, not swapped for the extension: model.bin has its record in model.bin.json.
std::string run_record_path(const Plan& plan, const PlannedRun& run) { return run_model_path(plan, run) + ".json"; }

/*
 * Reads what a model's run record says of its column names and label base, then checks a data
 * file's columns against those names or works out the order to take them in. The results of
 * read_model_use, one per model, are what match_columns works on, and a model without a usable
 * record is an empty optional there. From match_columns an empty result means go on and a value is
 * the exit code to stop with. An empty column list stands for the stored order.
 */
#include "run/model_use.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/sizes.h"
#include "exit_codes.h"
#include "formats/json_read.h"
#include "formats/utf8.h"
#include "io/failure.h"
#include "io/input_files.h"
#include "run/column_names.h"
#include "run/label_base.h"
#include "run/options.h"
#include "run/record.h"

namespace {

// A run record of a few hundred epochs is some tens of kilobytes.
constexpr std::uintmax_t RECORD_LIMIT = 64u << 20;

void note(std::string_view command, const std::string& text) {
  std::fprintf(stderr, "morvane-tool %.*s: note: %s\n", static_cast<int>(command.size()), command.data(), text.c_str());
}

// A name as the run record keeps it: bytes that are not well-formed UTF-8 become U+FFFD.
std::string as_recorded(std::string_view name) {
  // The loop has no step of its own: next_code_point moves `at` past what it has read.
  std::string text;
  for (std::size_t at = 0; at < name.size();) append_utf8(text, next_code_point(name, at));
  return text;
}

// An absent or null node gives no names and leaves `ok` as it was, so the caller must start it at
// true. A wrong kind, a count other than INPUT_SIZE or an item that is not a string sets it to
// false, which tells a damaged list from a missing one.
std::optional<std::vector<std::string>> names_of(const JsonNode* node, bool& ok) {
  if (node == nullptr || node->kind == JsonNode::Kind::null) return std::nullopt;
  ok = node->kind == JsonNode::Kind::array && node->items.size() == INPUT_SIZE;
  std::vector<std::string> names;
  for (const JsonNode& item : ok ? node->items : std::vector<JsonNode>{}) {
    if (item.kind != JsonNode::Kind::string) ok = false;
    names.push_back(item.text);
  }
  return ok ? std::optional(names) : std::nullopt;
}

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// Data refused for its columns: one line, and the exit code of a refused input.
int refuse(std::string_view command, const std::string& text) {
  std::fprintf(stderr, "morvane-tool %.*s: %s\n", static_cast<int>(command.size()), command.data(), text.c_str());
  return EXIT_USAGE;
}

}  // namespace

// Gives nothing both when there is no record and when it cannot be used; only the second prints a
// note, since a model may well stand without one.
std::optional<ModelUse> read_model_use(std::string_view command, const std::string& model_path) {
  ModelUse use;
  use.record_path = run_record_path(model_path);
  std::error_code error;
  const auto status = std::filesystem::status(use.record_path, error);
  if (error || !std::filesystem::exists(status)) return std::nullopt;
  bool not_regular = false;
  FileHandle file = open_regular_file(use.record_path.c_str(), not_regular);
  const std::uintmax_t size = std::filesystem::file_size(use.record_path, error);
  if (!file || error || size > RECORD_LIMIT) {
    note(command, "the run record '" + use.record_path + "' cannot be read (" +
                      (not_regular           ? std::string("not a regular file")
                       : !file               ? std::string(std::strerror(errno))
                       : size > RECORD_LIMIT ? std::string("larger than a run record")
                                             : error.message()) +
                      "); the model is used without it");
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  // Cut to the bytes actually read, so that a short read leaves no zero bytes at the end for the
  // parser to meet.
  text.resize(std::fread(text.data(), 1, text.size(), file.get()));
  std::string parse_error;  // a damaged record is refused below
  const std::optional<JsonNode> record = parse_run_record(text, parse_error);
  bool names_ok = true;
  if (record && record->kind == JsonNode::Kind::object) use.names = names_of(record->member("names"), names_ok);
  const JsonNode* base = record ? record->member("label_base") : nullptr;
  // A record without label_base is still accepted and leaves use.label_base as ModelUse sets it;
  // one that is present must be a number written as 0 or 1.
  const bool base_ok =
      base == nullptr || (base->kind == JsonNode::Kind::number && (base->text == "0" || base->text == "1"));
  if (!record || record->kind != JsonNode::Kind::object || !names_ok || !base_ok) {
    note(command, "'" + use.record_path + "' is not a run record of morvane-tool train; the model is used without it");
    return std::nullopt;
  }
  if (base != nullptr) use.label_base = base->text == "0" ? 0 : 1;
  return use;
}

namespace {

// Handles one model. On success `columns` is empty for the stored order, or columns[f] is the data
// column that feeds the model's input f; on refusal it is empty and the exit code is returned.
std::optional<int> match_model_columns(std::string_view command, const std::optional<ModelUse>& use,
                                       const std::string& model_path, const std::string& data_path, bool reorder,
                                       std::vector<int>& columns) {
  columns.clear();
  const bool model_named = use && use->names;
  const std::string data_names_path = column_names_path(data_path);
  std::optional<ColumnNames> data_names = read_column_names(command, data_path);
  // Without the model's names there is nothing to compare: a plain run goes on in the stored
  // order, while --reorder cannot be carried out and stops.
  if (!model_named) {
    if (!reorder) return std::nullopt;
    return usage_error(
        command, "--reorder takes the columns by the names the model was trained with, and " +
                     (use ? in_quotes(use->record_path) + " holds none"
                          : "there is no run record " + in_quotes(run_record_path(model_path)) + " beside the model"));
  }
  const std::vector<std::string>& model = *use->names;
  if (!data_names) {
    if (reorder) {
      return usage_error(command, "--reorder takes the columns by name, and '" + data_path + "' has none (" +
                                      data_names_path + ", as from-csv keeps them)");
    }
    note(command, "'" + data_path + "' has no column names (" + data_names_path +
                      "); its columns are taken to be in the model's order");
    return std::nullopt;
  }
  std::vector<std::string> data;
  // The data's names get the same U+FFFD replacement as the record's; otherwise a name with
  // malformed bytes would never equal its own recorded form.
  for (const std::string& name : data_names->features) data.push_back(as_recorded(name));
  if (!reorder) {
    // Names are compared position by position and the first difference refuses the data, so the
    // same names in another order are refused too.
    for (std::size_t f = 0; f < data.size(); ++f) {
      if (data[f] == model[f]) continue;
      return refuse(command, "the columns of '" + data_path + "' are not the model's: column " + std::to_string(f + 1) +
                                 " is " + in_quotes(data[f]) + " in " + data_names_path + " but " +
                                 in_quotes(model[f]) + " in " + use->record_path +
                                 "; --reorder takes the columns by name");
    }
    return std::nullopt;
  }
  // The n-th column of a name in the model is the n-th of that name in the data.
  std::vector<bool> taken(data.size(), false);
  // Model names a, x, x against data names x, a, x give columns 1, 0, 2: the second x skips column
  // 0 because it is already taken.
  for (std::size_t f = 0; f < model.size(); ++f) {
    std::size_t column = 0;
    while (column < data.size() && (taken[column] || data[column] != model[f])) ++column;
    if (column == data.size()) {
      // Drops the columns matched so far, so that a refusal never leaves a partial order behind.
      columns.clear();
      return refuse(command, "--reorder: the model's column " + std::to_string(f + 1) + ", " + in_quotes(model[f]) +
                                 ", is not a column of '" + data_path + "' (" + data_names_path + ")");
    }
    taken[column] = true;
    columns.push_back(static_cast<int>(column));
  }
  // An order that turns out to be 0, 1, 2 and so on is handed back as the empty list, giving the
  // stored order a single form that match_columns can compare.
  bool as_stored = true;
  for (std::size_t f = 0; f < columns.size(); ++f) as_stored = as_stored && columns[f] == static_cast<int>(f);
  if (as_stored) columns.clear();
  return std::nullopt;
}

}  // namespace

// The first model's order goes straight into `columns`, and each later model with different names
// must arrive at the same one, since a record is read once for them all.
std::optional<int> match_columns(std::string_view command, std::span<const std::optional<ModelUse>> uses,
                                 std::span<const char* const> model_paths, const std::string& data_path, bool reorder,
                                 std::vector<int>& columns) {
  columns.clear();
  std::vector<int> member_columns;
  for (std::size_t m = 0; m < uses.size(); ++m) {
    // A model recording the same names as one before it matches the data as that one did.
    const auto same_names = [&](std::size_t a, std::size_t b) {
      // Two models without names count as equal here, so the same note or refusal is not worked
      // out again for each of them.
      const bool named_a = uses[a] && uses[a]->names, named_b = uses[b] && uses[b]->names;
      return named_a == named_b && (!named_a || *uses[a]->names == *uses[b]->names);
    };
    bool seen = false;
    for (std::size_t before = 0; before < m && !seen; ++before) seen = same_names(before, m);
    if (seen) continue;
    if (const auto refused = match_model_columns(command, uses[m], model_paths[m], data_path, reorder,
                                                 m == 0 ? columns : member_columns)) {
      columns.clear();
      return refused;
    }
    // Without --reorder both lists stay empty, so this can differ only when reordering. Models
    // trained on a, b and on b, a would need the data's columns in two orders at once.
    if (m > 0 && member_columns != columns) {
      columns.clear();
      return refuse(command, "--reorder: '" + std::string(model_paths[0]) + "' and '" + model_paths[m] +
                                 "' were trained with their columns in different orders, and models used as one "
                                 "read each record one way");
    }
  }
  return std::nullopt;
}

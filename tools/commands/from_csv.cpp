// from-csv: imports a CSV file of 302 feature columns and a label column
// (or none, for unlabelled data), plain or gzip-compressed; other columns,
// such as an id or an index that pandas wrote, can be left out.
//
// One line at a time, straight into one record: memory does not grow with
// the number of rows. The first fault stops the import with
// "FILE:LINE:COLUMN: what is wrong" (COLUMN counts bytes from 1), and the
// temporary output is removed, so nothing is left at the output path. The
// header's names are kept beside the output (column_names.h).
#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "commands/args.h"
#include "commands/options.h"
#include "data/dataset.h"
#include "io/failure.h"
#include "io/output.h"
#include "io/progress.h"
#include "io/text_input.h"
#include "run/column_names.h"
#include "run/label_base.h"

namespace {

constexpr std::string_view COMMAND = "from-csv";
// The label an unlabelled record gets: outside 1 to 7, so the trainer skips it.
constexpr std::int32_t UNLABELLED = 0;

void print_help() {
  std::printf(
      "Usage: morvane-tool from-csv --in FILE.csv --out FILE.mvd [options]\n"
      "\n"
      "Imports CSV rows of 302 numeric feature columns and one label column (1 to 7)\n"
      "into a training-data file, row by row in constant memory. The first bad field,\n"
      "short or long row or label out of range stops the import with\n"
      "FILE:LINE:COLUMN: what is wrong\n"
      "on standard error and exit code 1; nothing is written to the output path.\n"
      "Features are read as single-precision numbers (also inf, -inf and nan, and\n"
      "nan(0xPAYLOAD) as to-csv writes it); fields may be in double quotes. Labels\n"
      "are whole numbers, also written as 3.0. A gzip-compressed file is read as it\n"
      "is; --in - reads standard input. A first column without a name (the index\n"
      "that pandas writes) is left out with a note when the columns are one too many.\n"
      "The header's names are kept in FILE.mvd.names, for to-csv, inspect and predict;\n"
      "--label-base 0 is kept in FILE.mvd.label-base, so that eval, inspect, to-csv\n"
      "and predict show the classes as 0 to 6.\n"
      "\n"
      "Options:\n"
      "  --in FILE.csv           the CSV file to read (or FILE.csv.gz)\n"
      "  --out FILE.mvd          the training-data file to write (replaced whole)\n"
      "  --label-column NAME|N   the label column, by header name or number from 1\n"
      "                          (default: the column named 'label', else the last)\n"
      "  --label-base 0|1        the number of the first class: 0 for classes 0 to 6,\n"
      "                          stored as 1 to 7 (default 1)\n"
      "  --unlabelled            no label column: every record gets label 0, which\n"
      "                          training skips; for data to predict\n"
      "  --ignore-column NAME|N  leave out a column, by header name or number from 1\n"
      "                          (repeatable), such as an id\n"
      "  --no-header             the first line is data, not column names\n"
      "  --delimiter C           field separator, one character or 'tab' (default ,)\n"
      "  --allow-empty           write a file without records when the CSV has none\n"
      "                          (otherwise an error)\n"
      "  --pad-columns           fewer than 302 feature columns: write the missing\n"
      "                          features, after the file's own, as zeros\n");
  print_progress_help(26);
  std::printf("  -h, --help              this text\n");
}

struct CsvSettings {
  std::string in;
  std::string_view out;
  char delimiter = ',';
  bool header = true;
  std::string_view label_name;   // empty when chosen by number or by default
  std::size_t label_number = 0;  // 1-based; 0 = not given
  int label_base = 1;
  bool unlabelled = false;
  bool allow_empty = false;
  bool pad_columns = false;  // fewer feature columns than 302: the rest are zeros
  std::vector<std::string_view> ignored_names;
  std::vector<std::size_t> ignored_numbers;  // 1-based
  ProgressMode progress = ProgressMode::automatic;
};

enum class Role : unsigned char { feature, label, ignored };

// One CSV field: its text (quotes removed) and the byte column it starts at.
struct Field {
  std::string_view text;
  std::size_t column;
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// True when the field reads as a number (spaces around it allowed).
bool is_number_text(std::string_view field) {
  const std::string text(trimmed(field));
  if (text.empty()) return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

class CsvImport {
 public:
  CsvImport(const CsvSettings& settings) : settings_(settings) {}

  // Reports "FILE:LINE:COLUMN: message" and fails the import.
  [[gnu::format(printf, 3, 4)]] bool fail(std::size_t column, const char* format, ...);

  // Splits `line` into fields and hands each to `take(field, index)`; a
  // false from `take` stops it. Returns the number of fields, or nothing
  // after a malformed quote (already reported).
  template <class Take>
  bool split(std::string_view line, std::size_t& count, Take&& take);

  // The first line: the column names, or with --no-header the first row,
  // which sets the number of columns. Decides what each column is.
  bool read_header(std::string_view line);
  bool read_row(std::string_view line, SampleRecord& record);

  // The names of the features and of the label, from the header.
  ColumnNames names;
  std::size_t line_number = 0;
  std::size_t label_index = 0;  // 0-based; with --unlabelled, none
  std::vector<std::string> notes;

 private:
  bool assign_roles(const std::vector<std::string>& fields, std::size_t end_column);
  std::string layout_text() const;
  bool parse_feature(const Field& field, std::size_t index, float& value);
  bool parse_label(const Field& field, std::int32_t& label);

  bool check_row_number(const Field& field);
  std::string unlabelled_advice() const;

  const CsvSettings& settings_;
  std::string unquoted_;
  std::vector<Role> roles_;
  std::size_t ignored_ = 0;
  std::size_t padded_ = 0;     // features written as zeros after the file's own
  bool index_column_ = false;  // the first column was taken for an index
  std::uint64_t rows_ = 0;     // rows read
  std::uint64_t first_row_number_ = 0;
};

bool CsvImport::fail(std::size_t column, const char* format, ...) {
  std::fprintf(stderr, "%s:%zu:%zu: ", settings_.in.c_str(), line_number, column);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  return false;
}

template <class Take>
bool CsvImport::split(std::string_view line, std::size_t& count, Take&& take) {
  count = 0;
  std::size_t position = 0;
  while (true) {
    const std::size_t start = position;
    Field field{{}, start + 1};
    if (position < line.size() && line[position] == '"') {
      unquoted_.clear();
      ++position;
      while (true) {
        if (position >= line.size()) return fail(start + 1, "quoted field is not closed on this line");
        if (line[position] == '"') {
          if (position + 1 < line.size() && line[position + 1] == '"') {
            unquoted_ += '"';
            position += 2;
            continue;
          }
          ++position;
          break;
        }
        unquoted_ += line[position++];
      }
      if (position < line.size() && line[position] != settings_.delimiter) {
        return fail(position + 1, "unexpected character after a closing quote");
      }
      field.text = unquoted_;
    } else {
      while (position < line.size() && line[position] != settings_.delimiter) ++position;
      field.text = line.substr(start, position - start);
    }
    if (!take(field, count)) return false;
    ++count;
    if (position >= line.size()) return true;
    ++position;  // past the delimiter
  }
}

// What the columns hold, for messages: "302 features and a label", and the
// columns left out.
std::string CsvImport::layout_text() const {
  std::string text = settings_.unlabelled ? "302 features" : "302 features and a label";
  if (ignored_ != 0) text += ", and " + std::to_string(ignored_) + " left out";
  return text;
}

// Which column is a feature, the label or left out. `fields` are the first
// line's texts (names with a header).
bool CsvImport::assign_roles(const std::vector<std::string>& fields, std::size_t end_column) {
  const std::size_t count = fields.size();
  roles_.assign(count, Role::feature);
  for (const std::size_t number : settings_.ignored_numbers) {
    if (number > count) {
      return fail(1, "--ignore-column %zu: the first line has only %zu columns", number, count);
    }
    roles_[number - 1] = Role::ignored;
  }
  for (const std::string_view name : settings_.ignored_names) {
    bool found = false;
    for (std::size_t n = 0; n < count; ++n) {
      if (fields[n] == name) {
        roles_[n] = Role::ignored;
        found = true;
      }
    }
    if (!found) {
      return fail(1, "--ignore-column: no column named '%.*s' in the header", static_cast<int>(name.size()),
                  name.data());
    }
  }
  const std::size_t wanted = INPUT_SIZE + (settings_.unlabelled ? 0 : 1);
  const auto kept = [&] {
    std::size_t n = 0;
    for (Role role : roles_) n += role != Role::ignored ? 1 : 0;
    return n;
  };
  // pandas writes its index as a first column without a name. It is left
  // out only while it holds the row numbers (from 0, or from 1 as R writes
  // them), which read_row checks.
  if (settings_.header && (kept() == wanted + 1 || (settings_.pad_columns && kept() < wanted + 1)) && count > 0 &&
      roles_[0] == Role::feature && (fields[0].empty() || fields[0] == "Unnamed: 0")) {
    roles_[0] = Role::ignored;
    index_column_ = true;
    notes.push_back(
        "note: left out the first column, which has no name and holds the row numbers (an index, as "
        "pandas writes it); --ignore-column 1 says so and silences this note");
  }
  ignored_ = count - kept();
  // With --pad-columns, the features the file lacks are zeros after its own
  // (a zero feature adds nothing to the first layer's sums).
  const std::size_t least = settings_.unlabelled ? 1 : 2;
  if (settings_.pad_columns && kept() < wanted && kept() >= least) {
    padded_ = wanted - kept();
    notes.push_back("note: the file has " + std::to_string(INPUT_SIZE - padded_) + " feature columns; features " +
                    std::to_string(INPUT_SIZE - padded_ + 1) + " to " + std::to_string(INPUT_SIZE) +
                    " are written as zeros (--pad-columns)");
  }
  if (kept() + padded_ != wanted) {
    std::string hint;
    if (kept() > wanted) {
      hint = "; leave out the others with --ignore-column NAME|NUMBER (e.g. an id)";
    } else if (!settings_.unlabelled && kept() == INPUT_SIZE) {
      hint = "; for data without a label column use --unlabelled";
    } else {
      hint = "; --pad-columns writes the missing features as zeros";
    }
    return fail(end_column, "%s has %zu columns, expected %zu (%s)%s", settings_.header ? "header" : "first row", count,
                wanted + ignored_, layout_text().c_str(), hint.c_str());
  }

  if (settings_.unlabelled) return true;
  // A label chosen by name (given, or "label" by default) that names two
  // columns is ambiguous: taking either could swap a feature for the label.
  const std::string_view wanted_name = !settings_.label_name.empty()                     ? settings_.label_name
                                       : settings_.label_number == 0 && settings_.header ? std::string_view("label")
                                                                                         : std::string_view();
  if (!wanted_name.empty()) {
    std::vector<std::size_t> named;
    for (std::size_t n = 0; n < count; ++n) {
      if (fields[n] == wanted_name && roles_[n] != Role::ignored) named.push_back(n + 1);
    }
    if (named.size() > 1) {
      return fail(1, "columns %zu and %zu are both named '%.*s'; give the label column by number (--label-column N)",
                  named[0], named[1], static_cast<int>(wanted_name.size()), wanted_name.data());
    }
  }
  std::size_t label = count;
  if (!settings_.label_name.empty()) {
    for (std::size_t n = 0; n < count && label == count; ++n) {
      if (fields[n] == settings_.label_name) label = n;
    }
    if (label == count) {
      return fail(1, "no column named '%.*s' in the header", static_cast<int>(settings_.label_name.size()),
                  settings_.label_name.data());
    }
  } else if (settings_.label_number != 0) {
    if (settings_.label_number > count) {
      return fail(1, "--label-column %zu: the first line has only %zu columns", settings_.label_number, count);
    }
    label = settings_.label_number - 1;
  } else {
    for (std::size_t n = 0; n < count && label == count; ++n) {
      if (settings_.header && fields[n] == "label" && roles_[n] != Role::ignored) label = n;
    }
    std::size_t last = count;
    for (std::size_t n = count; n-- > 0 && last == count;) {
      if (roles_[n] != Role::ignored) last = n;
    }
    // The column named "label" wins over the last one. Standing neither
    // first nor last (as to-csv writes a feature of that name when the label
    // was imported under another), it is taken with a note.
    if (label != count && label != 0 && label < last && !fields[last].empty()) {
      notes.push_back("note: took column " + std::to_string(label + 1) + " 'label' as the label, not the last column " +
                      std::to_string(last + 1) + " '" + fields[last] + "'; --label-column chooses another");
    }
    if (label == count) label = last;
  }
  if (roles_[label] == Role::ignored) return fail(1, "the label column %zu is also left out", label + 1);
  roles_[label] = Role::label;
  label_index = label;
  return true;
}

bool CsvImport::read_header(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t count = 0;
  if (!split(line, count, [&](const Field& field, std::size_t) {
        fields.emplace_back(field.text);
        return true;
      })) {
    return false;
  }
  if (!assign_roles(fields, line.size() + 1)) return false;
  if (!settings_.header) return true;

  // A first line that reads as a record is data, not column names: taking it
  // as a header would drop a record without a word.
  bool numbers = true;
  for (std::size_t n = 0; n < fields.size(); ++n) {
    if (roles_[n] == Role::feature && !is_number_text(fields[n])) numbers = false;
  }
  if (numbers && !settings_.unlabelled) {
    const std::string text(trimmed(fields[label_index]));
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    numbers = !text.empty() && end == text.c_str() + text.size() && value == std::floor(value) &&
              value >= settings_.label_base && value <= settings_.label_base + CLASS_COUNT - 1;
  }
  if (numbers) {
    return fail(1, "the first line is a row of numbers, not column names (use --no-header for a file without one)");
  }
  names.label = "label";
  for (std::size_t n = 0; n < fields.size(); ++n) {
    if (roles_[n] == Role::feature) names.features.push_back(fields[n]);
    if (roles_[n] == Role::label) names.label = fields[n];
  }
  for (std::size_t f = names.features.size(); f < INPUT_SIZE; ++f)
    names.features.push_back("pad" + std::to_string(f + 1));
  return true;
}

bool CsvImport::parse_feature(const Field& field, std::size_t index, float& value) {
  std::string_view text = field.text;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return fail(field.column, "field %zu is empty", index + 1);

  // NaN with its sign and payload, as to-csv writes it.
  std::string_view body = text;
  const bool negative = body.front() == '-';
  if (negative || body.front() == '+') body.remove_prefix(1);
  if (body.size() >= 3 && std::strncmp(body.data(), "nan", 3) == 0) {
    std::uint32_t payload = 0x400000u;
    std::string_view rest = body.substr(3);
    bool good = rest.empty();
    if (rest.size() > 4 && rest.substr(0, 3) == "(0x" && rest.back() == ')') {
      const std::string digits(rest.substr(3, rest.size() - 4));
      char* end = nullptr;
      const unsigned long parsed = std::strtoul(digits.c_str(), &end, 16);
      good = !digits.empty() && *end == '\0' && digits.size() <= 6 && parsed != 0 && parsed <= 0x7FFFFFul;
      payload = static_cast<std::uint32_t>(parsed);
    }
    if (!good) {
      return fail(field.column, "field %zu: '%.*s' is not a number", index + 1, static_cast<int>(text.size()),
                  text.data());
    }
    value = std::bit_cast<float>((negative ? 0x80000000u : 0u) | 0x7F800000u | payload);
    return true;
  }

  char buffer[128];
  if (text.size() >= sizeof buffer) return fail(field.column, "field %zu is too long to be a number", index + 1);
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  char* end = nullptr;
  errno = 0;
  value = std::strtof(buffer, &end);
  if (end != buffer + text.size() || buffer[0] == ' ') {
    return fail(field.column, "field %zu: '%.*s' is not a number", index + 1, static_cast<int>(text.size()),
                text.data());
  }
  if (errno == ERANGE && std::isinf(value)) {
    return fail(field.column, "field %zu: '%.*s' is out of single-precision range", index + 1,
                static_cast<int>(text.size()), text.data());
  }
  return true;
}

// The options that import this file as unlabelled data: its label column
// left out, by name when the name needs no quoting in a shell, else by number.
std::string CsvImport::unlabelled_advice() const {
  const std::string& name = names.label;
  const bool plain = settings_.header && !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
                     });
  return "--unlabelled --ignore-column " + (plain ? name : std::to_string(label_index + 1));
}

bool CsvImport::parse_label(const Field& field, std::int32_t& label) {
  const std::size_t field_number = label_index + 1;
  const std::string text(trimmed(field.text));
  const int text_size = static_cast<int>(text.size());
  // A whole number, also as a float ("3.0", "3e0"), as data frames write them.
  char* end = nullptr;
  const double value = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
  if (text.empty()) {
    return fail(field.column, "field %zu: the label is empty (for data without labels use %s)", field_number,
                unlabelled_advice().c_str());
  }
  if (end != text.c_str() + text.size() || !std::isfinite(value) || value != std::floor(value)) {
    return fail(field.column, "field %zu: label '%s' is not a whole number", field_number, text.c_str());
  }
  const int first = settings_.label_base;
  const int last = first + CLASS_COUNT - 1;
  if (value < first || value > last) {
    const bool zero_based = first == 1 && value == 0.0;
    const std::string hint =
        zero_based ? "; for classes counted from 0 use --label-base 0, for data without labels " + unlabelled_advice()
                   : std::string();
    return fail(field.column, "field %zu: label %.*s is out of range (%d to %d%s)%s", field_number, text_size,
                text.data(), first, last, first == 0 ? ", --label-base 0" : "", hint.c_str());
  }
  label = static_cast<std::int32_t>(value) + (1 - first);
  return true;
}

// The first column of an index holds the row numbers; anything else there
// makes it a feature, and then the columns are one too many.
bool CsvImport::check_row_number(const Field& field) {
  const auto number = to_count(trimmed(field.text));
  if (rows_ == 0 && number && *number <= 1) first_row_number_ = *number;
  if (number && *number == first_row_number_ + rows_) return true;
  const std::string text(trimmed(field.text));
  return fail(field.column,
              "the first column has no name but holds '%s', not the row number %llu, so it is no index to leave out: "
              "as a feature it makes %zu columns, expected %zu (%s); leave out a column with --ignore-column "
              "NAME|NUMBER",
              text.c_str(), static_cast<unsigned long long>(first_row_number_ + rows_), roles_.size() - ignored_ + 1,
              roles_.size() - ignored_, settings_.unlabelled ? "302 features" : "302 features and a label");
}

bool CsvImport::read_row(std::string_view line, SampleRecord& record) {
  std::size_t feature = 0;
  std::size_t count = 0;
  record.label = UNLABELLED;
  const bool split_ok = split(line, count, [&](const Field& field, std::size_t index) {
    if (index >= roles_.size()) return fail(field.column, "row has more than %zu fields", roles_.size());
    switch (roles_[index]) {
      case Role::feature:
        return parse_feature(field, index, record.features[feature++]);
      case Role::label:
        return parse_label(field, record.label);
      case Role::ignored:
        return index != 0 || !index_column_ || check_row_number(field);
    }
    return true;
  });
  if (!split_ok) return false;
  std::fill(record.features + feature, record.features + INPUT_SIZE, 0.0f);  // --pad-columns
  if (count != roles_.size()) {
    return fail(line.size() + 1, "row has %zu fields, expected %zu (%s)", count, roles_.size(), layout_text().c_str());
  }
  ++rows_;
  return true;
}

// Parses the command line into `settings`; an exit code when it is unusable.
int read_settings(const ParsedArgs& parsed, CsvSettings& settings) {
  bool ok = true;
  settings.in = std::string(required_option(COMMAND, parsed, "--in", ok));
  settings.out = required_option(COMMAND, parsed, "--out", ok);
  if (!ok) return EXIT_USAGE;
  settings.header = !parsed.has("--no-header");
  settings.unlabelled = parsed.has("--unlabelled");
  settings.allow_empty = parsed.has("--allow-empty");
  settings.pad_columns = parsed.has("--pad-columns");
  settings.progress = progress_mode(parsed);
  settings.delimiter = delimiter_option(COMMAND, parsed, settings.delimiter, ok);
  if (!ok) return EXIT_USAGE;
  if (const auto base = parsed.value("--label-base")) {
    if (*base != "0" && *base != "1")
      return usage_error(COMMAND, "--label-base is 0 or 1, not '" + std::string(*base) + "'");
    settings.label_base = *base == "0" ? 0 : 1;
  }
  if (const auto label = parsed.value("--label-column")) {
    if (settings.unlabelled) return usage_error(COMMAND, "--unlabelled data has no --label-column");
    if (const auto number = to_count(*label)) {
      if (*number < 1 || *number > MAX_LINE_BYTES) return usage_error(COMMAND, "--label-column number starts at 1");
      settings.label_number = static_cast<std::size_t>(*number);
    } else if (label->empty()) {
      return usage_error(COMMAND, "--label-column needs a column name or number");
    } else if (!settings.header) {
      return usage_error(COMMAND, "--label-column by name needs a header line (drop --no-header)");
    } else {
      settings.label_name = *label;
    }
  }
  for (const auto& [option, value] : parsed.values) {
    if (option != "--ignore-column") continue;
    if (const auto number = to_count(value)) {
      if (*number < 1 || *number > MAX_LINE_BYTES) return usage_error(COMMAND, "--ignore-column number starts at 1");
      settings.ignored_numbers.push_back(static_cast<std::size_t>(*number));
    } else if (value.empty()) {
      return usage_error(COMMAND, "--ignore-column needs a column name or number");
    } else if (!settings.header) {
      return usage_error(COMMAND, "--ignore-column by name needs a header line (drop --no-header)");
    } else {
      settings.ignored_names.push_back(value);
    }
  }
  return EXIT_OK;
}

}  // namespace

int run_from_csv(std::span<char* const> args) {
  static constexpr KnownOption KNOWN_OPTIONS[] = {
      {"--in", true},           {"--out", true},          {"--label-column", true}, {"--no-header", false},
      {"--delimiter", true},    {"--label-base", true},   {"--unlabelled", false},  {"--ignore-column", true},
      {"--allow-empty", false}, {"--pad-columns", false}, PROGRESS_OPTION,          QUIET_OPTION};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;
  CsvSettings settings;
  if (const int code = read_settings(parsed, settings); code != EXIT_OK) return code;

  if (const auto refused = check_output_path(COMMAND, settings.out, {settings.in},
                                             {column_names_path(settings.out), label_base_path(settings.out)})) {
    return *refused;
  }
  TextInput in;
  if (!in.open(settings.in))
    return report_failure(COMMAND, "cannot open '%s': %s", settings.in.c_str(), std::strerror(errno));
  Output output;
  if (!output.open(COMMAND, settings.out)) return EXIT_FAILURE_RUNTIME;
  if (!write_dataset_header(output.get())) return output.write_failed();

  CsvImport import(settings);
  Progress progress(COMMAND, settings.progress);
  SampleRecord record;
  std::string line;
  std::uint64_t rows = 0;
  std::size_t first_blank = 0;  // line number of a blank line not yet followed by data
  bool first_line = true;
  for (LineRead read; (read = in.read_line(line)) != LineRead::end;) {
    ++import.line_number;
    if (read == LineRead::too_long) {
      import.fail(MAX_LINE_BYTES + 1, "line is longer than %zu bytes", MAX_LINE_BYTES);
      return EXIT_FAILURE_RUNTIME;
    }
    if (read == LineRead::read_error) {
      return report_failure(COMMAND, "cannot read '%s': %s", settings.in.c_str(), in.error().c_str());
    }
    std::string_view text(line);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (import.line_number == 1 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // byte-order mark
    if (text.empty()) {
      if (first_blank == 0) first_blank = import.line_number;
      continue;
    }
    if (first_blank != 0) {
      import.line_number = first_blank;
      import.fail(1, "empty line");
      return EXIT_FAILURE_RUNTIME;
    }
    if (first_line) {
      first_line = false;
      if (!import.read_header(text)) return EXIT_FAILURE_RUNTIME;
      if (settings.header) continue;
    }
    if (!import.read_row(text, record)) return EXIT_FAILURE_RUNTIME;
    if (!write_sample(output.get(), record)) return output.write_failed();
    ++rows;
    if (in.size() != 0) {
      progress.update(rows, static_cast<double>(in.consumed()) / static_cast<double>(in.size()));
    } else {
      progress.update(rows);
    }
  }
  progress.finish(rows);
  if (first_line && settings.header) {
    import.line_number = 1;
    import.fail(1, "no header line (use --no-header for a file without one)");
    return EXIT_FAILURE_RUNTIME;
  }
  if (rows == 0 && !settings.allow_empty) {
    return report_failure(COMMAND,
                          "'%s' holds no records%s; nothing written (--allow-empty writes a file without "
                          "records)",
                          settings.in.c_str(), settings.header ? " after its header" : "");
  }
  // The names go beside the data; a file without a header leaves none, and
  // the names of an earlier import to the same path go.
  const std::string names_path = column_names_path(settings.out);
  Output names;
  if (settings.header && !first_line) {
    if (!names.open(COMMAND, names_path)) return EXIT_FAILURE_RUNTIME;
    if (!write_column_names(names.get(), import.names)) return names.write_failed();
  }
  // Classes counted from 0 are recorded beside the data, so that every
  // command shows them as the CSV had them; an earlier record goes.
  const std::string base_path = label_base_path(settings.out);
  Output base;
  if (settings.label_base != 1) {
    if (!base.open(COMMAND, base_path)) return EXIT_FAILURE_RUNTIME;
    if (!write_label_base(base.get(), settings.label_base)) return base.write_failed();
  }
  if (!output.commit()) return EXIT_FAILURE_RUNTIME;
  std::error_code ignored;
  if (settings.header && !first_line) {
    if (!names.commit()) return EXIT_FAILURE_RUNTIME;
  } else {
    std::filesystem::remove(names_path, ignored);
  }
  if (settings.label_base != 1) {
    if (!base.commit()) return EXIT_FAILURE_RUNTIME;
  } else {
    std::filesystem::remove(base_path, ignored);
  }
  for (const std::string& note : import.notes) {
    std::fprintf(stderr, "morvane-tool from-csv: %s\n", note.c_str());
  }
  std::printf(
      "Imported %llu records from %s%s to %.*s (%s)\n", static_cast<unsigned long long>(rows), settings.in.c_str(),
      in.compressed() ? " (gzip)" : "", static_cast<int>(settings.out.size()), settings.out.data(),
      settings.unlabelled ? "unlabelled" : ("label in column " + std::to_string(import.label_index + 1)).c_str());
  return EXIT_OK;
}

// from-csv: imports a CSV file of 302 feature columns and a label column.
//
// One line at a time, straight into one record: memory does not grow with
// the number of rows. The first fault stops the import with
// "FILE:LINE:COLUMN: what is wrong" (COLUMN counts bytes from 1), and the
// temporary output is removed, so nothing is left at the output path.
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "args.h"
#include "commands.h"
#include "common.h"
#include "line_reader.h"

namespace {

constexpr std::string_view COMMAND = "from-csv";
// The features and the label: 303 columns. Valid indexes end at 302, so read_header also uses this
// value for a column it has not found.
constexpr std::size_t COLUMN_COUNT = INPUT_SIZE + 1;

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
      "nan(0xPAYLOAD) as to-csv writes it); fields may be in double quotes.\n"
      "\n"
      "Options:\n"
      "  --in FILE.csv           the CSV file to read\n"
      "  --out FILE.mvd          the training-data file to write (replaced whole)\n"
      "  --label-column NAME|N   the label column, by header name or number from 1\n"
      "                          (default: the column named 'label', else the last)\n"
      "  --no-header             the first line is data, not column names\n"
      "  --delimiter C           field separator, one character or 'tab' (default ,)\n"
      "  -h, --help              this text\n");
}

// Filled by read_settings, which sets at most one of label_name and label_number. The views refer
// to the command line's text and do not own it.
struct CsvSettings {
  std::string in;
  std::string_view out;
  char delimiter = ',';
  bool header = true;
  std::string_view label_name;   // empty when chosen by number or by default
  std::size_t label_number = 0;  // 1-based; 0 = not given
};

// One CSV field: its text (quotes removed) and the byte column it starts at.
struct Field {
  // Points into the line or, for a quoted field, into CsvImport's unquoted_ buffer, which the next
  // quoted field overwrites. It has to be used before the split goes on.
  std::string_view text;
  std::size_t column;
};

// Strips spaces only; tabs and other white space stay.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// True when the field reads as a number (spaces around it allowed).
bool is_number_text(std::string_view field) {
  // Copied because strtod needs a terminating null. The whole text must be consumed: for "1.5x"
  // the end pointer stops at the x and the field is no number.
  const std::string text(trimmed(field));
  if (text.empty()) return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// Holds the position that messages report and the label column that rows are read by. The caller
// advances line_number before each line is read, and label_index must be settled, by number or by
// read_header, before the first read_row.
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

  bool read_header(std::string_view line);
  bool read_row(std::string_view line, SampleRecord& record);

  std::size_t line_number = 0;
  // Starts at the last column, which stands when neither an option nor a header names another.
  std::size_t label_index = COLUMN_COUNT - 1;  // 0-based

 private:
  bool parse_feature(const Field& field, std::size_t index, float& value);
  bool parse_label(const Field& field, std::int32_t& label);

  // A reference, so the settings must outlive the import.
  const CsvSettings& settings_;
  std::string unquoted_;
};

// The result is false in every case, so that a caller can report and give up in one return
// statement.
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
  // Each pass takes one field, and count is its 0-based index until it is incremented. "a,," gives
  // three fields, the last two empty, and an empty line would give one empty field.
  count = 0;
  std::size_t position = 0;
  while (true) {
    const std::size_t start = position;
    Field field{{}, start + 1};
    // A quote opens a quoted field only as its very first byte; after a leading space it is
    // ordinary text.
    if (position < line.size() && line[position] == '"') {
      unquoted_.clear();
      ++position;
      while (true) {
        // Lines arrive one at a time, so a quoted field cannot run over a line end. The column
        // reported is that of the opening quote.
        if (position >= line.size()) return fail(start + 1, "quoted field is not closed on this line");
        if (line[position] == '"') {
          // A doubled quote stands for one quote: "a""b" in the file becomes a"b.
          if (position + 1 < line.size() && line[position + 1] == '"') {
            unquoted_ += '"';
            position += 2;
            continue;
          }
          ++position;
          break;
        }
        // Inside quotes the delimiter is copied like any other byte.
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
    // The end is tested before the delimiter is stepped over, so a delimiter at the end of the
    // line leads to one more pass and an empty last field.
    if (position >= line.size()) return true;
    ++position;  // past the delimiter
  }
}

bool CsvImport::read_header(std::string_view line) {
  std::size_t named = COLUMN_COUNT;
  std::size_t default_named = COLUMN_COUNT;
  std::size_t count = 0;
  std::size_t numbers = 0;         // fields that read as numbers
  bool labels[COLUMN_COUNT] = {};  // fields that read as a label 1 to 7
  const bool split_ok = split(line, count, [&](const Field& field, std::size_t index) {
    // Also keeps the write to labels[index] below within the array.
    if (index >= COLUMN_COUNT) return fail(field.column, "header has more than %zu columns", COLUMN_COUNT);
    // Of several columns with the same name the first one is taken; the same goes for "label".
    if (!settings_.label_name.empty() && field.text == settings_.label_name && named == COLUMN_COUNT) named = index;
    if (field.text == "label" && default_named == COLUMN_COUNT) default_named = index;
    numbers += is_number_text(field.text) ? 1 : 0;
    const auto label = to_count(trimmed(field.text));
    labels[index] = label && *label >= 1 && *label <= CLASS_COUNT;
    return true;
  });
  if (!split_ok) return false;
  if (count != COLUMN_COUNT) {
    return fail(line.size() + 1, "header has %zu columns, expected %zu (302 features and a label)", count,
                COLUMN_COUNT);
  }
  if (!settings_.label_name.empty()) {
    if (named == COLUMN_COUNT) {
      return fail(1, "no column named '%.*s' in the header", static_cast<int>(settings_.label_name.size()),
                  settings_.label_name.data());
    }
    label_index = named;
  } else if (settings_.label_number == 0 && default_named != COLUMN_COUNT) {
    label_index = default_named;
  }
  // A first line that reads as a record is data, not column names: taking it
  // as a header would drop a record without a word.
  if (numbers == COLUMN_COUNT && labels[label_index]) {
    return fail(1, "the first line is a row of numbers, not column names (use --no-header for a file without one)");
  }
  return true;
}

bool CsvImport::parse_feature(const Field& field, std::size_t index, float& value) {
  std::string_view text = field.text;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // Must come before the sign test below, which reads the first character.
  if (text.empty()) return fail(field.column, "field %zu is empty", index + 1);

  // NaN with its sign and payload, as to-csv writes it.
  std::string_view body = text;
  const bool negative = body.front() == '-';
  if (negative || body.front() == '+') body.remove_prefix(1);
  // Only lower-case "nan" is handled here; other spellings such as "NaN" go on to strtof. The size
  // is tested first so that the comparison stays inside the view.
  if (body.size() >= 3 && std::strncmp(body.data(), "nan", 3) == 0) {
    // A plain nan gets the top mantissa bit alone, the usual quiet NaN.
    std::uint32_t payload = 0x400000u;
    std::string_view rest = body.substr(3);
    bool good = rest.empty();
    // More than four characters means at least one digit between "(0x" and ")". For "(0x1)" the
    // size is 5, so substr(3, 1) yields "1".
    if (rest.size() > 4 && rest.substr(0, 3) == "(0x" && rest.back() == ')') {
      const std::string digits(rest.substr(3, rest.size() - 4));
      char* end = nullptr;
      const unsigned long parsed = std::strtoul(digits.c_str(), &end, 16);
      // A single-precision mantissa has 23 bits, hence the upper bound. Zero is refused because
      // with an all-ones exponent it would mean infinity, not NaN.
      good = !digits.empty() && *end == '\0' && digits.size() <= 6 && parsed != 0 && parsed <= 0x7FFFFFul;
      payload = static_cast<std::uint32_t>(parsed);
    }
    if (!good) {
      return fail(field.column, "field %zu: '%.*s' is not a number", index + 1, static_cast<int>(text.size()),
                  text.data());
    }
    // Built from bits so that sign and payload are kept exactly: -nan(0x1) becomes 0x80000000 |
    // 0x7F800000 | 1 = 0xFF800001.
    value = std::bit_cast<float>((negative ? 0x80000000u : 0u) | 0x7F800000u | payload);
    return true;
  }

  // The view has no terminating null, which strtof needs, so up to 127 characters are copied here.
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
  // ERANGE is also how strtof may report a value too small to represent, and that result is kept.
  // Only overflow is refused: 1e39 fails, while a written inf is not a range error and passes.
  if (errno == ERANGE && std::isinf(value)) {
    return fail(field.column, "field %zu: '%.*s' is out of single-precision range", index + 1,
                static_cast<int>(text.size()), text.data());
  }
  return true;
}

bool CsvImport::parse_label(const Field& field, std::int32_t& label) {
  const std::size_t field_number = label_index + 1;
  std::string_view text = field.text;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto number = to_count(digits);
  // A negative whole number such as -2 is let through here, so that the next check reports it as
  // out of range and not as malformed.
  if (!number && !(digits.size() > 1 && digits.front() == '-' && to_count(digits.substr(1)))) {
    return fail(field.column, "field %zu: label '%.*s' is not a whole number", field_number,
                static_cast<int>(text.size()), text.data());
  }
  // An empty number at this point is the negative case from above.
  if (!number || *number < 1 || *number > CLASS_COUNT) {
    return fail(field.column, "field %zu: label %.*s is out of range (1 to 7)", field_number,
                static_cast<int>(text.size()), text.data());
  }
  label = static_cast<std::int32_t>(*number);
  return true;
}

bool CsvImport::read_row(std::string_view line, SampleRecord& record) {
  std::size_t feature = 0;
  std::size_t count = 0;
  const bool split_ok = split(line, count, [&](const Field& field, std::size_t index) {
    // Stops a long row at its first surplus field, before anything is stored past the last
    // feature.
    if (index >= COLUMN_COUNT) return fail(field.column, "row has more than %zu fields", COLUMN_COUNT);
    if (index == label_index) return parse_label(field, record.label);
    // Features have a counter of their own, so the label may be in any column: with the label at
    // index 0, the field at index 1 fills features[0]. The index is passed along for the message's
    // field number.
    return parse_feature(field, index, record.features[feature++]);
  });
  if (!split_ok) return false;
  // With the exact count, a row that succeeds has set every feature and the label, so nothing from
  // the row before remains in the caller's reused record.
  if (count != COLUMN_COUNT) {
    return fail(line.size() + 1, "row has %zu fields, expected %zu (302 features and a label)", count, COLUMN_COUNT);
  }
  return true;
}

// Parses the command line into `settings`; an exit code when it is unusable.
int read_settings(const ParsedArgs& parsed, CsvSettings& settings) {
  bool ok = true;
  settings.in = std::string(required_option(COMMAND, parsed, "--in", ok));
  settings.out = required_option(COMMAND, parsed, "--out", ok);
  if (!ok) return EXIT_USAGE;
  settings.header = !parsed.has("--no-header");
  if (const auto delimiter = parsed.value("--delimiter")) {
    // The second form is the two characters backslash and t, as a shell passes them on.
    if (*delimiter == "tab" || *delimiter == "\\t") {
      settings.delimiter = '\t';
    } else if (delimiter->size() == 1 && (*delimiter)[0] != '"' && (*delimiter)[0] != ' ') {
      settings.delimiter = (*delimiter)[0];
    } else {
      return usage_error(COMMAND, "--delimiter needs one character other than '\"' and space, or 'tab'");
    }
  }
  if (const auto label = parsed.value("--label-column")) {
    // Numbers are tried first, so a column whose name is itself a whole number can be chosen only
    // by its position.
    if (const auto number = to_count(*label)) {
      if (*number < 1 || *number > COLUMN_COUNT)
        return usage_error(COMMAND, "--label-column number runs from 1 to 303");
      settings.label_number = static_cast<std::size_t>(*number);
    } else if (label->empty()) {
      return usage_error(COMMAND, "--label-column needs a column name or number");
    } else if (!settings.header) {
      return usage_error(COMMAND, "--label-column by name needs a header line (drop --no-header)");
    } else {
      settings.label_name = *label;
    }
  }
  return EXIT_OK;
}

}  // namespace

int run_from_csv(std::span<char* const> args) {
  static constexpr KnownOption KNOWN_OPTIONS[] = {
      {"--in", true}, {"--out", true}, {"--label-column", true}, {"--no-header", false}, {"--delimiter", true}};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;
  CsvSettings settings;
  if (const int code = read_settings(parsed, settings); code != EXIT_OK) return code;

  if (const auto refused = check_output_path(COMMAND, settings.out, {settings.in})) return *refused;
  FileHandle in(std::fopen(settings.in.c_str(), "rb"));
  if (!in) return report_failure(COMMAND, "cannot open '%s': %s", settings.in.c_str(), std::strerror(errno));
  Output output;
  // Opened only after the input, so an input that cannot be opened leaves the output side
  // untouched.
  if (!output.open(COMMAND, settings.out)) return EXIT_FAILURE_RUNTIME;
  const DatasetHeader header = make_dataset_header();
  if (std::fwrite(&header, sizeof header, 1, output.get()) != 1) return output.write_failed();

  CsvImport import(settings);
  // The option counts from 1, the index from 0. Set before the loop, it holds with and without a
  // header line.
  if (settings.label_number != 0) import.label_index = settings.label_number - 1;
  SampleRecord record;
  std::string line;
  std::uint64_t rows = 0;
  // Blank lines at the end of the file are accepted; one with anything after it is an error, which
  // shows only once the next non-blank line arrives.
  std::size_t first_blank = 0;  // line number of a blank line not yet followed by data
  bool header_pending = settings.header;
  for (LineRead read; (read = read_line(in.get(), line)) != LineRead::end;) {
    // Counted before any check, so that each message below names the line just read.
    ++import.line_number;
    if (read == LineRead::too_long) {
      import.fail(MAX_LINE_BYTES + 1, "line is longer than %zu bytes", MAX_LINE_BYTES);
      return EXIT_FAILURE_RUNTIME;
    }
    if (read == LineRead::read_error) {
      return report_failure(COMMAND, "cannot read '%s': %s", settings.in.c_str(), std::strerror(errno));
    }
    std::string_view text(line);
    // Takes off the carriage return of a CRLF line end, so that it does not become part of the
    // last field.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (import.line_number == 1 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // byte-order mark
    if (text.empty()) {
      // Only the first blank line of a run is remembered, and that is the line the error names.
      if (first_blank == 0) first_blank = import.line_number;
      continue;
    }
    if (first_blank != 0) {
      import.line_number = first_blank;
      import.fail(1, "empty line");
      return EXIT_FAILURE_RUNTIME;
    }
    if (header_pending) {
      if (!import.read_header(text)) return EXIT_FAILURE_RUNTIME;
      header_pending = false;
      continue;
    }
    if (!import.read_row(text, record)) return EXIT_FAILURE_RUNTIME;
    if (std::fwrite(&record, sizeof record, 1, output.get()) != 1) return output.write_failed();
    ++rows;
  }
  // Still pending means that the file held no lines or only blank ones.
  if (header_pending) {
    import.line_number = 1;
    import.fail(1, "no header line (use --no-header for a file without one)");
    return EXIT_FAILURE_RUNTIME;
  }
  // The returns above leave without this call, so only a complete import takes its place at the
  // output path. No rows is not an error: a header line alone gives a file with just the dataset
  // header.
  if (!output.commit()) return EXIT_FAILURE_RUNTIME;
  std::printf("Imported %llu records from %s to %.*s (label in column %zu)\n", static_cast<unsigned long long>(rows),
              settings.in.c_str(), static_cast<int>(settings.out.size()), settings.out.data(), import.label_index + 1);
  return EXIT_OK;
}

/*
 * Keeps the names of a data file's columns in a text file beside it, and quotes fields for CSV
 * output. Reading and writing use the same order, features first and the label last, so what
 * `write_column_names` puts out `read_column_names` takes back. A names file of the wrong length
 * is treated as absent after a note, so callers need a fallback such as `default_column_names`.
 */
#include "run/column_names.h"

#include <cerrno>
#include <cstring>

#include "base/file_handle.h"
#include "base/sizes.h"
#include "io/input_files.h"
#include "io/line_reader.h"

std::string column_names_path(std::string_view data_path) { return std::string(data_path) + ".names"; }

ColumnNames default_column_names() {
  ColumnNames names;
  for (int f = 1; f <= INPUT_SIZE; ++f) {
    std::string name = "f";  // appended, not "f" + ...: g++ 12 warns falsely on that form (-Wrestrict)
    name += std::to_string(f);
    names.features.push_back(std::move(name));
  }
  names.label = "label";
  return names;
}

std::optional<ColumnNames> read_column_names(std::string_view command, std::string_view data_path) {
  const std::string path = column_names_path(data_path);
  bool not_regular = false;
  FileHandle file = open_regular_file(path.c_str(), not_regular);
  if (not_regular) {
    std::fprintf(stderr, "morvane-tool %.*s: note: '%s' is not a regular file; left aside\n",
                 static_cast<int>(command.size()), command.data(), path.c_str());
  }
  // A missing file ends here without a note; one that is not regular has had its note above.
  if (!file) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  for (LineRead read; (read = read_line(file.get(), line)) == LineRead::line;) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // With 303 lines already held, one more is added as proof of excess and reading stops, so a
    // huge file is not loaded and the count below fails.
    if (lines.size() > INPUT_SIZE) {
      lines.push_back(line);
      break;
    }
    lines.push_back(line);
  }
  if (lines.size() != INPUT_SIZE + 1 || std::ferror(file.get())) {
    std::fprintf(stderr, "morvane-tool %.*s: note: '%s' does not hold %d column names, one a line; left aside\n",
                 static_cast<int>(command.size()), command.data(), path.c_str(), INPUT_SIZE + 1);
    return std::nullopt;
  }
  ColumnNames names;
  names.label = lines.back();
  lines.pop_back();
  names.features = std::move(lines);
  return names;
}

bool write_column_names(std::FILE* out, const ColumnNames& names) {
  const auto write = [out](const std::string& name) {
    return std::fwrite(name.data(), 1, name.size(), out) == name.size() && std::fputc('\n', out) != EOF;
  };
  for (const std::string& name : names.features) {
    if (!write(name)) return false;
  }
  return write(names.label);
}

std::string csv_field(std::string_view text, char delimiter) {
  // A carriage return or a new line unquoted would end the row for a CSV reader.
  const bool quote = text.find_first_of(std::string{delimiter, '"', '\r', '\n'}) != std::string_view::npos ||
                     (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) return std::string(text);
  std::string field = "\"";
  for (char c : text) {
    // A quote inside the field is doubled: a"b becomes "a""b".
    if (c == '"') field += '"';
    field += c;
  }
  return field + '"';
}

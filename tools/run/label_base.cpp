/*
 * Keeps a data file's class base as one digit in a small file beside it, and falls back to 1 on
 * reading whenever that gives no usable answer.
 */
#include "run/label_base.h"

#include "io/input_files.h"
#include "io/line_reader.h"

std::string label_base_path(std::string_view data_path) { return std::string(data_path) + ".label-base"; }

int recorded_label_base(std::string_view command, std::string_view data_path) {
  const std::string path = label_base_path(data_path);
  bool not_regular = false;
  FileHandle file = open_regular_file(path.c_str(), not_regular);
  // A path that fails to open without being flagged as irregular counts as nothing recorded, so
  // this gives 1 silently.
  if (!file && !not_regular) return 1;
  std::string line;
  if (file && read_line(file.get(), line, 16) == LineRead::line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string rest;
    // Anything after the first line spoils the record.
    const bool alone = read_line(file.get(), rest, 16) == LineRead::end;
    if (alone && (line == "0" || line == "1")) return line == "0" ? 0 : 1;
  }
  std::fprintf(stderr, "morvane-tool %.*s: note: '%s' does not hold a label base (0 or 1); left aside\n",
               static_cast<int>(command.size()), command.data(), path.c_str());
  return 1;
}

bool write_label_base(std::FILE* out, int base) { return std::fprintf(out, "%d\n", base) > 0; }

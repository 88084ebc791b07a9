// to-csv: exports a training-data file as CSV, one row per whole record.
//
// Floats are printed in the shortest form that reads back the same bits (NaN
// with its sign and payload), so from-csv of this output gives back the same
// file byte for byte when every label is valid. The header holds the
// column names kept beside the file, when there are any.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "commands.h"
#include "commands/args.h"
#include "commands/options.h"
#include "data/dataset.h"
#include "formats/float_text.h"
#include "io/input_files.h"
#include "io/output.h"
#include "io/progress.h"
#include "run/column_names.h"
#include "run/label_base.h"

namespace {

constexpr std::string_view COMMAND = "to-csv";

void print_help() {
  std::printf(
      "Usage: morvane-tool to-csv --in FILE.mvd [--out FILE.csv] [options]\n"
      "\n"
      "Exports every whole record of a training-data file as a CSV row: the 302\n"
      "features and the label, invalid labels included, in constant memory. The\n"
      "header names the columns as FILE.mvd.names does (from-csv keeps the CSV's\n"
      "names there), else f1 to f302 and label. Values are written in the shortest\n"
      "form that from-csv reads back to the same bits.\n"
      "\n"
      "Options:\n"
      "  --in FILE.mvd       the training-data file to read\n"
      "  --out FILE.csv      the CSV file to write (default: standard output)\n"
      "  --no-header         leave out the line of column names\n"
      "  --delimiter C       field separator, one character or 'tab' (default ,)\n"
      "  --label-base 0|1    the number of the first class in the label column: 0\n"
      "                      writes classes 0 to 6 (default: as recorded beside the\n"
      "                      data by from-csv --label-base, else 1)\n");
  print_progress_help(22);
  std::printf("  -h, --help          this text\n");
}

}  // namespace

int run_to_csv(std::span<char* const> args) {
  static constexpr KnownOption KNOWN_OPTIONS[] = {{"--in", true},        {"--out", true},        {"--no-header", false},
                                                  {"--delimiter", true}, {"--label-base", true}, PROGRESS_OPTION,
                                                  QUIET_OPTION};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;
  bool ok = true;
  const std::string in(required_option(COMMAND, parsed, "--in", ok));
  const int base = ok ? label_base_option(COMMAND, parsed, in, ok) : 1;
  if (!ok) return EXIT_USAGE;
  const char delimiter = delimiter_option(COMMAND, parsed, ',', ok);
  if (!ok) return EXIT_USAGE;

  if (const auto refused = check_output_path(COMMAND, parsed.value("--out").value_or(""), {in})) return *refused;
  OpenedDataset dataset;
  if (!open_dataset_reporting(COMMAND, in.c_str(), dataset)) return EXIT_FAILURE_RUNTIME;
  Output output;
  if (!output.open(COMMAND, parsed.value("--out").value_or(""))) return EXIT_FAILURE_RUNTIME;
  std::FILE* out = output.get();
  std::string read_back_hint;
  if (!parsed.has("--no-header")) {
    const ColumnNames names = read_column_names(COMMAND, in).value_or(default_column_names());
    for (const std::string& name : names.features)
      std::fprintf(out, "%s%c", csv_field(name, delimiter).c_str(), delimiter);
    std::fprintf(out, "%s\n", csv_field(names.label, delimiter).c_str());
    // The label column keeps the name it was imported under. When a feature
    // column bears "label" or the label's own name, from-csv's default would
    // not find the label: say how to read the file back.
    const auto named = [&](std::string_view name) {
      return std::find(names.features.begin(), names.features.end(), name) != names.features.end();
    };
    if (named(names.label)) {
      read_back_hint =
          "a feature column has the label column's name; read this CSV back with from-csv "
          "--label-column " +
          std::to_string(INPUT_SIZE + 1);
    } else if (names.label != "label" && named("label")) {
      read_back_hint = "a feature column is named 'label' and the label column '" + names.label +
                       "'; read this CSV back with from-csv --label-column " + std::to_string(INPUT_SIZE + 1);
    }
  }
  Progress progress(COMMAND, progress_mode(parsed), record_count(in.c_str(), 0));

  // Every whole record, valid or not: the export shows the file as it is.
  SampleRecord record;
  std::uint64_t rows = 0;
  while (read_sample(dataset.file.get(), record)) {
    for (float value : record.features) {
      std::fputs(format_float(value).c_str(), out);
      std::fputc(delimiter, out);
    }
    // An unlabelled record (label 0, as from-csv --unlabelled stores it)
    // gets an empty label field, which from-csv does not take for a class.
    // Other labels read in the data's base, as the CSV it came from had them.
    if (record.label == 0) {
      std::fputc('\n', out);
    } else {
      std::fprintf(out, "%lld\n", static_cast<long long>(record.label) - 1 + base);
    }
    progress.update(++rows);
  }
  progress.finish(rows);
  if (!output.commit()) return EXIT_FAILURE_RUNTIME;

  std::error_code ignored;
  const auto size = std::filesystem::file_size(in, ignored);
  const auto trailing = ignored ? 0 : (size - sizeof(DatasetHeader)) % RECORD_BYTES;
  if (trailing != 0) {
    std::fprintf(stderr, "morvane-tool to-csv: note: %llu trailing bytes after the last whole record were left out\n",
                 static_cast<unsigned long long>(trailing));
  }
  if (!read_back_hint.empty()) {
    std::fprintf(stderr, "morvane-tool to-csv: note: %s\n", read_back_hint.c_str());
  }
  if (parsed.value("--out")) {
    std::printf("Exported %llu records to %.*s\n", static_cast<unsigned long long>(rows),
                static_cast<int>(parsed.value("--out")->size()), parsed.value("--out")->data());
  }
  return EXIT_OK;
}

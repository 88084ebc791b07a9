// to-csv: exports a training-data file as CSV, one row per whole record.
//
// Floats are printed with nine significant digits (NaN with its sign and
// payload), enough to read back the same bits, so from-csv of this output
// gives back the same file byte for byte when every label is valid.
#include <cstdio>
#include <filesystem>

#include "args.h"
#include "commands.h"
#include "common.h"

namespace {

constexpr std::string_view COMMAND = "to-csv";

void print_help() {
  std::printf(
      "Usage: morvane-tool to-csv --in FILE.mvd [--out FILE.csv] [options]\n"
      "\n"
      "Exports every whole record of a training-data file as a CSV row: the 302\n"
      "features (f1 to f302) and the label, invalid labels included, in constant\n"
      "memory. Values are written so that from-csv reads back the same bits.\n"
      "\n"
      "Options:\n"
      "  --in FILE.mvd       the training-data file to read\n"
      "  --out FILE.csv      the CSV file to write (default: standard output)\n"
      "  --no-header         leave out the line of column names\n"
      "  --delimiter C       field separator, one character or 'tab' (default ,)\n"
      "  -h, --help          this text\n");
}

}  // namespace

int run_to_csv(std::span<char* const> args) {
  static constexpr KnownOption KNOWN_OPTIONS[] = {
      {"--in", true}, {"--out", true}, {"--no-header", false}, {"--delimiter", true}};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;
  bool ok = true;
  const std::string in(required_option(COMMAND, parsed, "--in", ok));
  if (!ok) return EXIT_USAGE;
  char delimiter = ',';
  if (const auto text = parsed.value("--delimiter")) {
    if (*text == "tab" || *text == "\\t") {
      delimiter = '\t';
    } else if (text->size() == 1 && (*text)[0] != '"' && (*text)[0] != ' ') {
      delimiter = (*text)[0];
    } else {
      return usage_error(COMMAND, "--delimiter needs one character other than '\"' and space, or 'tab'");
    }
  }

  if (const auto refused = check_output_path(COMMAND, parsed.value("--out").value_or(""), {in})) return *refused;
  OpenedDataset dataset;
  if (!open_dataset_reporting(COMMAND, in.c_str(), dataset)) return EXIT_FAILURE_RUNTIME;
  Output output;
  if (!output.open(COMMAND, parsed.value("--out").value_or(""))) return EXIT_FAILURE_RUNTIME;
  std::FILE* out = output.get();
  if (!parsed.has("--no-header")) {
    for (int f = 1; f <= INPUT_SIZE; ++f) std::fprintf(out, "f%d%c", f, delimiter);
    std::fprintf(out, "label\n");
  }

  // Every whole record, valid or not: the export shows the file as it is.
  SampleRecord record;
  std::uint64_t rows = 0;
  while (read_sample(dataset.file.get(), record)) {
    for (float value : record.features) {
      std::fputs(format_float(value).c_str(), out);
      std::fputc(delimiter, out);
    }
    std::fprintf(out, "%d\n", record.label);
    ++rows;
  }
  if (!output.commit()) return EXIT_FAILURE_RUNTIME;

  std::error_code ignored;
  const auto size = std::filesystem::file_size(in, ignored);
  const auto trailing = ignored ? 0 : (size - sizeof(DatasetHeader)) % RECORD_BYTES;
  if (trailing != 0) {
    std::fprintf(stderr, "morvane-tool to-csv: note: %llu trailing bytes after the last whole record were left out\n",
                 static_cast<unsigned long long>(trailing));
  }
  if (parsed.value("--out")) {
    std::printf("Exported %llu records to %.*s\n", static_cast<unsigned long long>(rows),
                static_cast<int>(parsed.value("--out")->size()), parsed.value("--out")->data());
  }
  return EXIT_OK;
}

// predict: the model's answer for every record of a training-data file, as
// CSV: the record index, its label, its side of the trainer's split, the
// predicted class (the trainer's arg-max) and the seven softmax probabilities
// (computed as the training step does). The forward passes run in batches
// on --threads threads, which also format the rows; the rows are written in
// record order, the same bytes for any thread count. Memory: the model, and
// per thread a few batches of records and the batch's activations.
#include <cstdio>
#include <string>

#include "args.h"
#include "commands.h"
#include "common.h"
#include "forward_threads.h"
#include "model/forward.h"
#include "train/train_step.h"
#include "train/validation_pass.h"

namespace {

constexpr std::string_view COMMAND = "predict";

void print_help() {
  std::printf(
      "Usage: morvane-tool predict --model M --input D [--out FILE.csv] [options]\n"
      "\n"
      "Writes one CSV row per record:\n"
      "  index,label,split,predicted,p1,p2,p3,p4,p5,p6,p7\n"
      "with the record index from 0, the label as stored, the side of the trainer's\n"
      "split (training, validation, or none for a label outside 1 to 7, which the\n"
      "trainer skips: such records can stand for unlabelled data), the predicted\n"
      "class 1 to 7 and the softmax probabilities.\n"
      "\n"
      "Options:\n"
      "  --model M          the model file\n"
      "  --input D          the training-data file\n"
      "  --out FILE.csv     the CSV file to write (default: standard output)\n"
      "  --max-samples N    read at most N records, as the trainer does\n"
      "  --no-validation    every record on the training side\n"
      "  --threads N        run on N threads (default: every CPU this process may use);\n"
      "                     the rows are the same for any N\n"
      "  -h, --help         this text\n");
}

}  // namespace

int run_predict(std::span<char* const> args) {
  static constexpr KnownOption KNOWN_OPTIONS[] = {
      {"--model", true},          {"--input", true},  {"--out", true}, {"--max-samples", true},
      {"--no-validation", false}, {"--threads", true}};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;
  bool ok = true;
  const char* model_path = required_option(COMMAND, parsed, "--model", ok).data();
  const char* input_path = required_option(COMMAND, parsed, "--input", ok).data();
  const std::uint64_t sample_limit = count_option(COMMAND, parsed, "--max-samples", 0, ok);
  const int threads = threads_option(COMMAND, parsed, ok);
  if (!ok) return EXIT_USAGE;
  const std::uint64_t interval = parsed.has("--no-validation") ? 0 : 10;

  const std::string_view out_path = parsed.value("--out").value_or("");
  if (const auto refused = check_output_path(COMMAND, out_path, {model_path, input_path})) return *refused;

  ModelOwner owner;
  if (!load_model_reporting(COMMAND, model_path, owner)) return EXIT_FAILURE_RUNTIME;
  OpenedDataset dataset;
  if (!open_dataset_reporting(COMMAND, input_path, dataset)) return EXIT_FAILURE_RUNTIME;
  Output output;
  if (!output.open(COMMAND, out_path)) return EXIT_FAILURE_RUNTIME;
  std::FILE* out = output.get();

  std::fprintf(out, "index,label,split,predicted");
  for (int k = 1; k <= CLASS_COUNT; ++k) std::fprintf(out, ",p%d", k);
  std::fprintf(out, "\n");
  const bool ran = for_each_forward<std::string>(
      owner.model, dataset.file.get(), sample_limit, threads, [](std::uint64_t, const SampleRecord&) { return true; },
      [interval](std::uint64_t index, const SampleRecord& record, const float* scores, std::string& row) {
        float probabilities[CLASS_COUNT];
        softmax_probabilities(scores, probabilities);
        const char* side = is_valid_label(record.label) ? split_side(index, interval) : "none";
        char head[80];
        std::snprintf(head, sizeof head, "%llu,%d,%s,%d", static_cast<unsigned long long>(index), record.label, side,
                      predict_class(scores));
        row = head;
        for (float p : probabilities) {
          row += ',';
          row += format_float(p);
        }
        row += '\n';
      },
      [out](const std::string& row) { std::fputs(row.c_str(), out); });
  if (!ran) return report_failure(COMMAND, "cannot allocate the batches of %d threads", threads);
  return output.commit() ? EXIT_OK : EXIT_FAILURE_RUNTIME;
}

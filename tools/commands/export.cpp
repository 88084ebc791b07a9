// export: hands a model file to other software as a safetensors file, a numpy
// archive or an ONNX model, the format taken from the output's extension or
// from --format. The file is written through a temporary file, like every
// output of the tool.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "commands/args.h"
#include "formats/exchange_format.h"
#include "formats/npz.h"
#include "formats/onnx_module.h"
#include "formats/safetensors.h"
#include "io/failure.h"
#include "io/files.h"
#include "io/input_files.h"
#include "io/output.h"
#include "run/options.h"

namespace {

// Loads a model into one flat array of parameters and passes it to the writer of the chosen
// format. run_export first settles the options, the format, the output path and, for ONNX, the
// writer module, so a wrong command line is refused before the model is read. The safetensors and
// ONNX writers also get the text from read_run_record. OnnxTarget connects the ONNX module's
// callbacks to the output file and keeps the reason of a failure. The output counts only once
// commit succeeds; a failed write returns before it.
constexpr std::string_view COMMAND = "export";

void print_help() {
  std::printf(
      "Usage: morvane-tool export --model M --out FILE [--format F]\n"
      "\n"
      "Writes the model in a format other software reads, chosen by FILE's\n"
      "extension or by --format:\n"
      "  .safetensors  the six tensors w1 [3891, 302], b1 [3891], w2 [980, 3891],\n"
      "                b2 [980], w3 [7, 980], b3 [7], F32, row-major as in the\n"
      "                model file (one row per receiving unit); the metadata holds\n"
      "                the layer sizes and the model file's format version\n"
      "  .npz          the same six arrays as a numpy archive (numpy.load), float32,\n"
      "                uncompressed\n"
      "  .onnx         the whole network at opset 13: input features [N, 302]\n"
      "                float, outputs scores [N, 7] (the raw class scores) and\n"
      "                probabilities [N, 7] (their softmax); column k is class k+1;\n"
      "                the rectifier gives x where x > 0, else 0 (NaN too)\n"
      "A layer computes b + W x, then a rectifier after the first two layers.\n"
      "'morvane-tool import' turns a .safetensors or .npz file back into the\n"
      "model file, byte for byte. When 'morvane-tool train' left its run record\n"
      "M.json beside the model, the .safetensors metadata and the .onnx\n"
      "metadata_props carry it whole, as \"morvane_run\".\n"
      "\n"
      "Options:\n"
      "  --model M      the model file\n"
      "  --out FILE     the file to write\n"
      "  --format F     safetensors, npz or onnx (default: FILE's extension)\n"
      "  -h, --help     this text\n");
}

// The run record `morvane-tool train` keeps beside the model ("<model>.json"),
// without its line end; empty when there is none.
std::string read_run_record(const char* model_path) {
  std::string text;
  // A record that cannot be read counts as none: the export goes on without it instead of failing.
  if (!read_whole_file(run_record_path(model_path), text)) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// What the ONNX writer module hands back: the model, written straight to the
// output, or why it made none.
struct OnnxTarget {
  // Only borrows the stream, which comes from the Output in run_export.
  explicit OnnxTarget(std::FILE* out) : file(out) {}
  OnnxTarget(const OnnxTarget&) = delete;  // the sink points at this one
  OnnxTarget& operator=(const OnnxTarget&) = delete;

  std::FILE* file;
  // Saved in the callback because calls made before run_export looks at it could change errno.
  int write_error = 0;  // errno of a failed write
  // Stays empty unless the module gives a reason, which is how run_export tells a refusal from a
  // failed write.
  std::string refusal;
  // The lambdas capture nothing and so convert to plain function pointers; the object reaches them
  // through the context pointer, set to this.
  OnnxSink sink{this,
                [](void* context, const char* bytes, std::size_t size) {
                  auto& target = *static_cast<OnnxTarget*>(context);
                  if (std::fwrite(bytes, 1, size, target.file) == size) return true;
                  target.write_error = errno;
                  return false;
                },
                [](void* context, const char* reason) { static_cast<OnnxTarget*>(context)->refusal = reason; }};
};

}  // namespace

int run_export(std::span<char* const> args) {
  static constexpr KnownOption KNOWN_OPTIONS[] = {{"--model", true}, {"--out", true}, {"--format", true}};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;
  bool ok = true;
  // Used as a C string below, so the view has to run to the end of its argument. ok is shared by
  // both lookups and tested after them.
  const char* model_path = required_option(COMMAND, parsed, "--model", ok).data();
  const std::string_view out_path = required_option(COMMAND, parsed, "--out", ok);
  if (!ok) return EXIT_USAGE;
  // --format wins over the extension: --out m.bin --format npz writes an npz archive. An unknown
  // --format is an error, with no fall back to the extension.
  const auto named = parsed.value("--format");
  const auto format = named ? exchange_format_named(*named) : exchange_format_of_path(out_path);
  if (!format) {
    return usage_error(COMMAND, named ? "unknown --format '" + std::string(*named) + "'; use safetensors, npz or onnx"
                                      : "cannot tell the format of '" + std::string(out_path) +
                                            "'; name it .safetensors, .npz or .onnx, or give --format");
  }
  if (const auto refused = check_output_path(COMMAND, out_path, {model_path})) return *refused;
  // The ONNX writer is a module of its own, loaded before anything is read.
  OnnxModule onnx;
  if (*format == ExchangeFormat::onnx) {
    std::string error;
    onnx = load_onnx_module(error);
    // The message goes through %s so that a percent sign in it is not read as a format.
    if (onnx.write == nullptr) return report_failure(COMMAND, "%s", error.c_str());
  }

  ModelOwner owner;
  if (!load_model_reporting(COMMAND, model_path, owner)) return EXIT_FAILURE_RUNTIME;
  // With the shapes in the help text this is 1,178,973 + 3,814,160 + 6,867 = 5,000,000 floats, or
  // 20 MB, held beside the loaded model.
  std::vector<float> params(PARAMETER_COUNT);
  copy_parameters_out(owner.model, params);
  const std::string run_record = read_run_record(model_path);
  Output output;
  if (!output.open(COMMAND, out_path)) return EXIT_FAILURE_RUNTIME;
  switch (*format) {
    case ExchangeFormat::safetensors:
      if (!write_safetensors(output.get(), params.data(), run_record)) return output.write_failed();
      break;
    case ExchangeFormat::npz:
      if (!write_npz(output.get(), params.data())) return output.write_failed();
      break;
    case ExchangeFormat::onnx: {
      OnnxTarget target(output.get());
      if (!onnx.write(params.data(), run_record.data(), run_record.size(), &target.sink)) {
        if (target.refusal.empty()) {
          // Puts errno back as the failed fwrite left it, before write_failed is called.
          errno = target.write_error;
          return output.write_failed();
        }
        return report_failure(COMMAND, "%s", target.refusal.c_str());
      }
      break;
    }
  }
  if (!output.commit()) return EXIT_FAILURE_RUNTIME;
  // out_path is a string_view, so its length goes along, as the int that %.*s takes.
  std::printf("Exported %s to %.*s (%s)\n", model_path, static_cast<int>(out_path.size()), out_path.data(),
              exchange_format_name(*format));
  return EXIT_OK;
}

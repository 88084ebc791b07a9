// import: turns a model exported as a safetensors file or a numpy archive
// back into a model file, byte for byte the one that was exported. Every
// name, dtype, shape and length is checked before the model file is
// written; an unusable file leaves nothing at the output path.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"
#include "commands/args.h"
#include "formats/exchange_format.h"
#include "formats/npz.h"
#include "formats/safetensors.h"
#include "io/failure.h"
#include "io/files.h"
#include "io/output.h"
#include "model/model_file.h"

namespace {

constexpr std::string_view COMMAND = "import";

void print_help() {
  std::printf(
      "Usage: morvane-tool import --in FILE --out M [--format F]\n"
      "\n"
      "Writes the model file held by an exported file, chosen by FILE's\n"
      "extension or by --format:\n"
      "  .safetensors  the six tensors w1 [3891, 302], b1 [3891], w2 [980, 3891],\n"
      "                b2 [980], w3 [7, 980], b3 [7], F32, row-major\n"
      "  .npz          the same six arrays in a numpy archive: float32 ('<f4'),\n"
      "                C order, stored or compressed (numpy.savez or savez_compressed)\n"
      "Any other name, dtype or shape, and a file cut short, are refused.\n"
      "\n"
      "Options:\n"
      "  --in FILE      the exported file\n"
      "  --out M        the model file to write\n"
      "  --format F     safetensors or npz (default: FILE's extension)\n"
      "  -h, --help     this text\n");
}

// No export is larger: a model's 20 MB, twice over for float64 arrays that
// are read only to be refused by their dtype, and room for the headers.
constexpr std::size_t READ_LIMIT = 64u << 20;

}  // namespace

int run_import(std::span<char* const> args) {
  static constexpr KnownOption KNOWN_OPTIONS[] = {{"--in", true}, {"--out", true}, {"--format", true}};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;
  bool ok = true;
  const char* in_path = required_option(COMMAND, parsed, "--in", ok).data();
  const std::string_view out_path = required_option(COMMAND, parsed, "--out", ok);
  if (!ok) return EXIT_USAGE;
  const auto named = parsed.value("--format");
  const auto format = named ? exchange_format_named(*named) : exchange_format_of_path(in_path);
  if (!format || *format == ExchangeFormat::onnx) {
    return usage_error(COMMAND, named ? "unknown --format '" + std::string(*named) + "'; use safetensors or npz"
                                      : "cannot tell the format of '" + std::string(in_path) +
                                            "'; name it .safetensors or .npz, or give --format");
  }
  if (const auto refused = check_output_path(COMMAND, out_path, {in_path})) return *refused;

  std::string text;
  if (!read_whole_file(in_path, text, READ_LIMIT)) {
    return report_failure(COMMAND, "cannot read '%s': %s", in_path, std::strerror(errno));
  }
  const std::span bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<float> params(PARAMETER_COUNT);
  const std::string error =
      *format == ExchangeFormat::safetensors ? read_safetensors(bytes, params.data()) : read_npz(bytes, params.data());
  if (!error.empty()) return report_failure(COMMAND, "'%s': %s", in_path, error.c_str());

  Output output;
  if (!output.open(COMMAND, out_path)) return EXIT_FAILURE_RUNTIME;
  if (!write_model_file(output.get(), std::span<const float, PARAMETER_COUNT>(params.data(), PARAMETER_COUNT))) {
    return output.write_failed();
  }
  if (!output.commit()) return EXIT_FAILURE_RUNTIME;
  std::printf("Imported %s (%s) to %.*s\n", in_path, exchange_format_name(*format), static_cast<int>(out_path.size()),
              out_path.data());
  return EXIT_OK;
}

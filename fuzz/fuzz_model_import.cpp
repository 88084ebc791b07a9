// Fuzzes the readers behind morvane-tool import. The first input byte picks
// the reader: bit 1 clear, a whole file (bit 0: numpy archive, else
// safetensors); bit 1 set, one header parser on its own (bit 0: the
// dictionary of an .npy header, else the JSON header of a safetensors file),
// so that crafted headers reach them without a zip archive's CRC around
// them. The rest is the file or the header. Whatever the bytes, a reader
// either fills the block or gives one line that says why not, and reads
// nothing outside its input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sizes.h"
#include "formats/npz.h"
#include "formats/safetensors.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static std::vector<float> params(PARAMETER_COUNT);
  const std::span<const unsigned char> file(data + 1, size - 1);
  const bool npz = (data[0] & 1) != 0;
  std::string error;
  if ((data[0] & 2) != 0) {
    const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    if (npz) {
      NpyHeader header;
      error = parse_npy_header(text, header);
      fuzzing::check(!error.empty() || header.shape.size() <= 64, "a shape of more dimensions than are read");
    } else {
      error = safetensors_header_problem(text);
    }
  } else {
    error = npz ? read_npz(file, params.data()) : read_safetensors(file, params.data());
  }
  fuzzing::check(error.find('\n') == std::string::npos, "a reason of more than one line");
  return 0;
}

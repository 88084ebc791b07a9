// Fuzzes the readers behind morvane-tool import. The first input byte picks
// the reader (bit 0: numpy archive, else safetensors); the rest is the file.
// Whatever the bytes, a reader either fills the block or gives one line that
// says why not, and reads nothing outside the file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/sizes.h"
#include "npz.h"
#include "safetensors.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static std::vector<float> params(PARAMETER_COUNT);
  const std::span<const unsigned char> file(data + 1, size - 1);
  const std::string error = (data[0] & 1) != 0 ? read_npz(file, params.data()) : read_safetensors(file, params.data());
  fuzzing::check(error.find('\n') == std::string::npos, "a reason of more than one line");
  return 0;
}

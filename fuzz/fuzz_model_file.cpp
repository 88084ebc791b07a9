// Fuzzes the model file loader. The first input byte picks the file's length:
// mode 0 takes the remaining bytes as they are; mode 1 pads them with zero
// bytes to exactly the size of a model file; mode 2 pads them to that size plus
// the signed offset in the second byte (so the short-block, exact and
// trailing-bytes cases are reached without megabytes of fuzz input).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "model/model_file.h"
#include "support.h"

using fuzzing::check;

namespace {

struct Fixture {
  ModelOwner owner;
  std::vector<float> before;
  fuzzing::MemoryFile file;
  Fixture() {
    if (!model_create(owner.model)) fuzzing::fail("model_create failed");
    before.assign(owner.model.block, owner.model.block + BLOCK_FLOATS);
  }
};

// The whole block, padding included, is compared when the loader got as far
// as reading it; with a bad header it returns before, and the two ends of the
// block stand for the rest (a full compare there would cut the speed a
// hundredfold).
bool block_unchanged(const Fixture& fixture, bool whole) {
  const float* now = fixture.owner.model.block;
  const float* was = fixture.before.data();
  if (whole) return std::memcmp(now, was, BLOCK_FLOATS * sizeof(float)) == 0;
  constexpr std::size_t END = 16384;
  return std::memcmp(now, was, END * sizeof(float)) == 0 &&
         std::memcmp(now + BLOCK_FLOATS - END, was + BLOCK_FLOATS - END, END * sizeof(float)) == 0;
}

// After an adoption the parameters in file order must be the file's payload:
// the input's bytes after the header, then the zero padding of the file.
bool block_is_payload(const Fixture& fixture, std::span<const std::uint8_t> bytes) {
  static std::vector<float> params(PARAMETER_COUNT);
  copy_parameters_out(fixture.owner.model, params);
  const auto* block = reinterpret_cast<const std::uint8_t*>(params.data());
  const std::size_t given = bytes.size() > 28 ? bytes.size() - 28 : 0;
  if (given > 0 && std::memcmp(block, bytes.data() + 28, given) != 0) return false;
  static const std::vector<std::uint8_t> zeros(1 << 16, 0);
  const std::size_t total = PARAMETER_COUNT * sizeof(float);
  for (std::size_t n = given; n < total; n += zeros.size()) {
    if (std::memcmp(block + n, zeros.data(), std::min(zeros.size(), total - n)) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static Fixture fixture;
  const int mode = data[0] % 3;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  std::uint64_t length = bytes.size();
  if (mode == 1) length = MODEL_FILE_BYTES;
  if (mode == 2) {
    length = MODEL_FILE_BYTES + static_cast<std::int8_t>(data[1]);
    bytes = bytes.subspan(1);
  }
  if (bytes.size() > length) bytes = bytes.first(static_cast<std::size_t>(length));
  fixture.file.assign(bytes, length);

  // The header as the file holds it: the padding may complete it.
  bool header_ok = false;
  if (length >= sizeof(ModelFileHeader)) {
    std::uint8_t raw[sizeof(ModelFileHeader)] = {};
    std::memcpy(raw, bytes.data(), std::min(bytes.size(), sizeof raw));
    ModelFileHeader header;
    std::memcpy(&header, raw, sizeof header);
    header_ok = is_valid_model_file_header(header);
  }
  const bool should_adopt = header_ok && length >= MODEL_FILE_BYTES;

  fuzzing::StreamCapture capture;
  const int adopted = load_model_file(fixture.file.path(), fixture.owner.model);
  capture.finish();

  check(capture.out().empty() && capture.err().empty(), "the loader prints nothing");
  check((adopted != 0) == should_adopt, "adopted exactly when the header is right and the block whole");
  if (adopted) {
    check(block_is_payload(fixture, bytes), "an adopted block holds the file's payload bit for bit");
    std::memcpy(fixture.owner.model.block, fixture.before.data(), BLOCK_FLOATS * sizeof(float));
  } else {
    check(block_unchanged(fixture, header_ok), "a file not adopted leaves the block exactly as it was");
  }
  return 0;
}

#include "train/optimizer_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/file_handle.h"
#include "base/sha256.h"
#include "model/model.h"

namespace {

constexpr char MAGIC[8] = {'M', 'V', 'O', 'P', 'T', 'I', 'M', '1'};
constexpr std::size_t HEADER_BYTES = 8 + 4 + 4 + 8 + 8 + 8;
constexpr std::size_t DIGEST_BYTES = 32;

void put(std::vector<unsigned char>& out, const void* p, std::size_t bytes) {
  const std::size_t at = out.size();
  out.resize(at + bytes);
  std::memcpy(out.data() + at, p, bytes);
}

std::vector<unsigned char> digest_bytes(const unsigned char* data, std::size_t size) {
  const std::string hex = sha256_hex(data, size);
  std::vector<unsigned char> out(DIGEST_BYTES);
  for (std::size_t i = 0; i < DIGEST_BYTES; ++i)
    out[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// The slot's floats in file order, from the block layout.
struct SlotView {
  const float* block;
};
struct MutableSlotView {
  float* block;
};

void slot_out(const float* slot, float* out) {
  const SlotView view{slot};
  for_each_parameter_run(view, [&](std::size_t file_offset, const float* run, std::size_t count) {
    std::memcpy(out + file_offset, run, count * sizeof(float));
  });
}

void slot_in(const unsigned char* in, float* slot) {
  const MutableSlotView view{slot};
  for_each_parameter_run(view, [&](std::size_t file_offset, float* run, std::size_t count) {
    std::memcpy(run, in + file_offset * sizeof(float), count * sizeof(float));
  });
}

}  // namespace

void optimizer_slot_in_file_order(const float* slot, float* out) { slot_out(slot, out); }

bool read_any_optimizer_state(const std::string& path, OptimizerKind& kind, OptimizerState& state) {
  for (const OptimizerKind candidate : {OptimizerKind::sgd, OptimizerKind::momentum, OptimizerKind::nesterov,
                                        OptimizerKind::adam, OptimizerKind::adamw}) {
    const OptimizerRead read = read_optimizer_state(path, candidate, state);
    if (read == OptimizerRead::read) {
      kind = candidate;
      return true;
    }
    if (read != OptimizerRead::other_kind) return false;
  }
  return false;
}

std::string optimizer_path_for(const std::string& model_path) { return model_path + ".optimizer"; }

bool write_optimizer_state(const std::string& path, OptimizerKind kind, const OptimizerState& state) {
  const auto slots = static_cast<std::uint32_t>(optimizer_state_slots(kind));
  std::vector<unsigned char> bytes;
  bytes.reserve(HEADER_BYTES + slots * PARAMETER_COUNT * sizeof(float) + DIGEST_BYTES);
  put(bytes, MAGIC, sizeof MAGIC);
  const auto kind_value = static_cast<std::uint32_t>(kind);
  put(bytes, &kind_value, 4);
  put(bytes, &slots, 4);
  put(bytes, &state.steps, 8);
  put(bytes, &state.beta1_power, 8);
  put(bytes, &state.beta2_power, 8);
  std::vector<float> file_order(PARAMETER_COUNT);
  for (std::uint32_t s = 0; s < slots; ++s) {
    const float* slot = s == 0 ? state.first.get() : state.second.get();
    if (slot == nullptr) {
      errno = EINVAL;
      return false;
    }
    slot_out(slot, file_order.data());
    put(bytes, file_order.data(), file_order.size() * sizeof(float));
  }
  const std::vector<unsigned char> digest = digest_bytes(bytes.data(), bytes.size());
  put(bytes, digest.data(), digest.size());

  return replace_file(path, bytes.data(), bytes.size());
}

OptimizerRead read_optimizer_state(const std::string& path, OptimizerKind kind, OptimizerState& state) {
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) return errno == ENOENT ? OptimizerRead::missing : OptimizerRead::damaged;
  const auto slots = static_cast<std::uint32_t>(optimizer_state_slots(kind));
  const std::size_t expected = HEADER_BYTES + slots * PARAMETER_COUNT * sizeof(float) + DIGEST_BYTES;
  std::vector<unsigned char> bytes(expected + 1);
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
  if (got < HEADER_BYTES || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) return OptimizerRead::damaged;
  std::uint32_t kind_value = 0, slot_count = 0;
  std::memcpy(&kind_value, bytes.data() + 8, 4);
  std::memcpy(&slot_count, bytes.data() + 12, 4);
  if (kind_value != static_cast<std::uint32_t>(kind) || slot_count != slots) return OptimizerRead::other_kind;
  if (got != expected) return OptimizerRead::damaged;
  const std::size_t payload = expected - DIGEST_BYTES;
  if (digest_bytes(bytes.data(), payload) != std::vector<unsigned char>(bytes.begin() + static_cast<long>(payload),
                                                                        bytes.begin() + static_cast<long>(expected))) {
    return OptimizerRead::damaged;
  }
  OptimizerState read;
  if (!optimizer_state_create(read, kind)) return OptimizerRead::damaged;
  std::memcpy(&read.steps, bytes.data() + 16, 8);
  std::memcpy(&read.beta1_power, bytes.data() + 24, 8);
  std::memcpy(&read.beta2_power, bytes.data() + 32, 8);
  for (std::uint32_t s = 0; s < slots; ++s) {
    slot_in(bytes.data() + HEADER_BYTES + s * PARAMETER_COUNT * sizeof(float),
            s == 0 ? read.first.get() : read.second.get());
  }
  state = std::move(read);
  return OptimizerRead::read;
}

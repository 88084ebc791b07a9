/*
 * Writes an optimizer's state to disk and reads it back, with a digest over the content to detect
 * damage. Both directions walk the block with for_each_parameter_run, so padding never reaches the
 * file and the floats follow the same order each way. Fields are hashed as they pass through the
 * writer or reader, so the two functions must handle them in the same sequence. A read fills a
 * state of its own and hands it over only once the digest matches.
 */
#include "train/optimizer_file.h"

#include <algorithm>
#include <array>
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
constexpr std::size_t DIGEST_BYTES = 32;

// The 32 digest bytes of a hex digest.
std::array<unsigned char, DIGEST_BYTES> digest_bytes(const std::string& hex) {
  std::array<unsigned char, DIGEST_BYTES> out{};
  // Byte i comes from characters 2i and 2i + 1, so "ff" gives 255; the string must hold at least
  // 64 hex digits.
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
  // Runs are placed by their offset in the file, which closes the gaps that padding leaves in the
  // block.
  for_each_parameter_run(view, [&](std::size_t file_offset, const float* run, std::size_t count) {
    std::memcpy(out + file_offset, run, count * sizeof(float));
  });
}

// Bytes to a file and into its digest alike: the state goes out run by run
// of the block, never whole in a second buffer, so that saving a state
// costs no memory beside it.
struct DigestedWriter {
  std::FILE* file;
  Sha256 digest;
  bool ok = true;
  void put(const void* p, std::size_t bytes) {
    digest.update(p, bytes);
    // Once a write fails, ok stays false and later puts write nothing, so the caller need check it
    // only once, at the end.
    ok = ok && std::fwrite(p, 1, bytes, file) == bytes;
  }
};

// And back, through a buffer of a megabyte: each piece copied into its
// place and into the digest, and the file read in large pieces whatever the
// size of the block's runs.
class DigestedReader {
 public:
  explicit DigestedReader(std::FILE* file) : file_(file), buffer_(BUFFER_BYTES) {}

  bool get(void* p, std::size_t bytes) {
    auto* to = static_cast<unsigned char*>(p);
    while (bytes > 0) {
      // Refilling overwrites the buffer, so it happens only when every held byte has been used. A
      // file that ends inside the request gives false, with part of the target already filled.
      if (at_ == held_ && !refill()) return false;
      const std::size_t piece = std::min(bytes, held_ - at_);
      std::memcpy(to, buffer_.data() + at_, piece);
      // Hashes only the bytes handed out, not the whole buffer, which may already hold the stored
      // digest.
      digest_.update(to, piece);
      at_ += piece;
      to += piece;
      bytes -= piece;
    }
    return true;
  }
  // What is left to read, up to `most` bytes, is copied to `out`, outside
  // the digest: the stored digest and whatever follows it.
  std::size_t rest(unsigned char* out, std::size_t most) {
    std::size_t got = 0;
    while (got < most && (at_ < held_ || refill())) {
      const std::size_t piece = std::min(most - got, held_ - at_);
      std::memcpy(out + got, buffer_.data() + at_, piece);
      at_ += piece;
      got += piece;
    }
    return got;
  }
  std::string finish() { return digest_.finish(); }

 private:
  static constexpr std::size_t BUFFER_BYTES = std::size_t{1} << 20;
  bool refill() {
    held_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    at_ = 0;
    return held_ > 0;
  }
  std::FILE* file_;
  std::vector<unsigned char> buffer_;
  std::size_t held_ = 0;
  std::size_t at_ = 0;
  Sha256 digest_;
};

}  // namespace

void optimizer_slot_in_file_order(const float* slot, float* out) { slot_out(slot, out); }

bool read_any_optimizer_state(const std::string& path, OptimizerKind& kind, OptimizerState& state) {
  for (const OptimizerKind candidate : {OptimizerKind::sgd, OptimizerKind::momentum, OptimizerKind::nesterov,
                                        OptimizerKind::adam, OptimizerKind::adamw}) {
    // A mismatched kind is found from the header, so a wrong candidate costs one reopening of the
    // file and no allocation of slots.
    const OptimizerRead read = read_optimizer_state(path, candidate, state);
    if (read == OptimizerRead::read) {
      kind = candidate;
      return true;
    }
    // A missing or damaged file would fail for the other kinds too, so only other_kind goes on to
    // the next candidate.
    if (read != OptimizerRead::other_kind) return false;
  }
  return false;
}

std::string optimizer_path_for(const std::string& model_path) { return model_path + ".optimizer"; }

bool write_optimizer_state(const std::string& path, OptimizerKind kind, const OptimizerState& state) {
  const auto slots = static_cast<std::uint32_t>(optimizer_state_slots(kind));
  for (std::uint32_t s = 0; s < slots; ++s) {
    // Checked before the file is opened, so a state lacking a slot its kind needs leaves the disk
    // untouched.
    if ((s == 0 ? state.first : state.second) == nullptr) {
      errno = EINVAL;
      return false;
    }
  }
  AtomicFile file;
  if (file.open(path) != AtomicOpenOutcome::opened) {
    // EEXIST stands in when the open failed without an error number, so that errno is still set.
    errno = file.error_number() != 0 ? file.error_number() : EEXIST;
    return false;
  }
  DigestedWriter out{file.stream(), {}};
  out.put(MAGIC, sizeof MAGIC);
  const auto kind_value = static_cast<std::uint32_t>(kind);
  out.put(&kind_value, 4);
  out.put(&slots, 4);
  out.put(&state.steps, 8);
  out.put(&state.beta1_power, 8);
  out.put(&state.beta2_power, 8);
  for (std::uint32_t s = 0; s < slots; ++s) {
    const SlotView view{s == 0 ? state.first.get() : state.second.get()};
    for_each_parameter_run(
        view, [&](std::size_t, const float* run, std::size_t count) { out.put(run, count * sizeof(float)); });
  }
  const auto digest = digest_bytes(out.digest.finish());
  // Returns before the commit, so an incomplete file does not replace the old one. The digest is
  // written directly, since put would hash it as well.
  if (!out.ok || std::fwrite(digest.data(), 1, digest.size(), file.stream()) != digest.size()) return false;
  if (!file.commit()) {
    errno = file.error_number();
    return false;
  }
  return true;
}

OptimizerRead read_optimizer_state(const std::string& path, OptimizerKind kind, OptimizerState& state) {
  FileHandle file(std::fopen(path.c_str(), "rb"));
  // Only a file that does not exist counts as missing; one that cannot be opened for another
  // reason is reported as damaged.
  if (!file) return errno == ENOENT ? OptimizerRead::missing : OptimizerRead::damaged;
  const auto slots = static_cast<std::uint32_t>(optimizer_state_slots(kind));
  DigestedReader in(file.get());
  char magic[sizeof MAGIC];
  std::uint32_t kind_value = 0, slot_count = 0;
  if (!in.get(magic, sizeof magic) || !in.get(&kind_value, 4) || !in.get(&slot_count, 4) ||
      std::memcmp(magic, MAGIC, sizeof MAGIC) != 0) {
    return OptimizerRead::damaged;
  }
  // The kind must be compared as well as the slots: momentum and nesterov both keep one slot, adam
  // and adamw both two.
  if (kind_value != static_cast<std::uint32_t>(kind) || slot_count != slots) return OptimizerRead::other_kind;
  OptimizerState read;
  if (!optimizer_state_create(read, kind)) return OptimizerRead::damaged;
  bool whole = in.get(&read.steps, 8) && in.get(&read.beta1_power, 8) && in.get(&read.beta2_power, 8);
  for (std::uint32_t s = 0; s < slots && whole; ++s) {
    const MutableSlotView view{s == 0 ? read.first.get() : read.second.get()};
    // The callback cannot end the walk early, so after a failed read the remaining runs are passed
    // over without reading.
    for_each_parameter_run(
        view, [&](std::size_t, float* run, std::size_t count) { whole = whole && in.get(run, count * sizeof(float)); });
  }
  // The digest, and nothing after it.
  std::array<unsigned char, DIGEST_BYTES + 1> stored{};
  // Asks for 33 bytes and accepts exactly 32: fewer means the file was cut short, 33 means
  // something follows the digest.
  if (!whole || in.rest(stored.data(), stored.size()) != DIGEST_BYTES || std::ferror(file.get()))
    return OptimizerRead::damaged;
  const auto digest = digest_bytes(in.finish());
  if (!std::equal(digest.begin(), digest.end(), stored.begin())) return OptimizerRead::damaged;
  // The caller's state is replaced only here, so each earlier return leaves it as it was.
  state = std::move(read);
  return OptimizerRead::read;
}

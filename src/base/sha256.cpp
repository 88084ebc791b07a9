/*
 * Computes SHA-256 digests as lowercase hex, for memory or for a file read in chunks. Input of any
 * length is cut into 64-byte blocks, and each block is mixed into the running state; bytes short
 * of a block wait in the object until more arrive or the padding completes them.
 */
#include "base/sha256.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::array<std::uint32_t, 64> ROUND_CONSTANTS{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Mixes one 64-byte block into the state. All sums are on unsigned 32-bit words and rely on
// wrapping.
void compress(std::array<std::uint32_t, 8>& state, const unsigned char* block) {
  std::uint32_t w[64];
  // Assembling words byte by byte gives big-endian values on any host and needs no alignment of
  // the block.
  for (int i = 0; i < 16; ++i) {
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  auto [a, b, c, d, e, f, g, h] = state;
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 =
        h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) + ROUND_CONSTANTS[i] + w[i];
    const std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from h down, so each variable takes its neighbour's value before that is
    // overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const std::uint32_t result[8]{a, b, c, d, e, f, g, h};
  for (int i = 0; i < 8; ++i) state[i] += result[i];
}

}  // namespace

void Sha256::update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  total_ += size;
  while (size > 0) {
    // Whole blocks are read straight from the caller's memory, but only when nothing is held, or
    // bytes would be hashed out of order.
    if (held_ == 0 && size >= 64) {
      compress(state_, bytes);
      bytes += 64;
      size -= 64;
      continue;
    }
    // With 60 bytes held and 10 arriving, 4 complete the block and the other 6 are held for the
    // next.
    const std::size_t take = std::min(size, 64 - held_);
    std::memcpy(block_ + held_, bytes, take);
    held_ += take;
    bytes += take;
    size -= take;
    if (held_ == 64) {
      compress(state_, block_);
      held_ = 0;
    }
  }
}

// The 0x80 marker, zero padding and the bit length, big-endian; then the
// state as hex.
std::string Sha256::finish() {
  // Taken before the padding, because update() counts those bytes in total_ too. The padding also
  // changes the state, so a digest can be finished only once.
  const std::uint64_t bits = total_ * 8;
  const unsigned char marker = 0x80;
  update(&marker, 1);
  const unsigned char zero = 0;
  while (held_ != 56) update(&zero, 1);
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  // These 8 bytes follow 56 held ones and so complete the last block. For a 3-byte message that is
  // 3 + 1 marker + 52 zeros + 8 = 64; with 60 bytes held, the marker and zeros spill into a second
  // block.
  update(length, 8);
  std::string hex;
  for (const std::uint32_t word : state_) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", word);
    hex += digits;
  }
  return hex;
}

std::string sha256_hex(const void* data, std::size_t size) {
  Sha256 digest;
  digest.update(data, size);
  return digest.finish();
}

std::string sha256_file_hex(const char* path, std::uint64_t* size) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rb"), std::fclose);
  // An empty string means failure, and here `size` is left unwritten. An empty file still gets a
  // digest, with size 0.
  if (!file) return "";
  Sha256 digest;
  // Under malloc's mmap threshold (128 KiB): freeing a larger, mapped block
  // would raise the threshold, and the blocks the run that follows frees
  // would then stay in the heap instead of going back to the system.
  std::vector<unsigned char> buffer(64 << 10);
  std::size_t got = 0;
  std::uint64_t total = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    digest.update(buffer.data(), got);
    total += got;
  }
  if (size != nullptr) *size = total;
  // fread returns 0 at the end and on an error alike; only ferror tells them apart, so a partly
  // read file yields no digest.
  return std::ferror(file.get()) ? "" : digest.finish();
}

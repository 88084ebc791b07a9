#pragma once

// Runs a function of the project and the platform's counterpart over a range
// of floats, given by their bit patterns, on several threads, and reports
// where the two results differ bit for bit.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace fixtures {

// Every float whose bits lie in [first, last] and are first plus a multiple of stride.
struct FloatRange {
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t stride = 1;
};

struct Disagreement {
  std::uint32_t input;
  std::uint32_t project;
  std::uint32_t platform;
};

struct SweepResult {
  std::uint64_t checked = 0;
  std::uint64_t disagreements = 0;
  std::vector<Disagreement> first;  // some of them, at most FIRST_REPORTED, by input bits
  static constexpr std::size_t FIRST_REPORTED = 10;
};

// Compares project(x) with platform(x) (both float) for every x of the ranges.
template <typename Project, typename Platform>
SweepResult sweep_floats(const std::vector<FloatRange>& ranges, Project project, Platform platform) {
  const unsigned thread_count = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<SweepResult> parts(thread_count);
  auto work = [&](unsigned part) {
    SweepResult& result = parts[part];
    for (const FloatRange& range : ranges) {
      const std::uint64_t count = (std::uint64_t{range.last} - range.first) / range.stride + 1;
      for (std::uint64_t i = part; i < count; i += thread_count) {
        const auto input = static_cast<std::uint32_t>(range.first + i * range.stride);
        const float x = std::bit_cast<float>(input);
        const auto mine = std::bit_cast<std::uint32_t>(project(x));
        const auto theirs = std::bit_cast<std::uint32_t>(platform(x));
        ++result.checked;
        if (mine != theirs) {
          ++result.disagreements;
          if (result.first.size() < SweepResult::FIRST_REPORTED) result.first.push_back({input, mine, theirs});
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned part = 1; part < thread_count; ++part) threads.emplace_back(work, part);
  work(0);
  for (std::thread& thread : threads) thread.join();

  SweepResult total;
  for (const SweepResult& part : parts) {
    total.checked += part.checked;
    total.disagreements += part.disagreements;
    total.first.insert(total.first.end(), part.first.begin(), part.first.end());
  }
  std::sort(total.first.begin(), total.first.end(),
            [](const Disagreement& a, const Disagreement& b) { return a.input < b.input; });
  if (total.first.size() > SweepResult::FIRST_REPORTED) total.first.resize(SweepResult::FIRST_REPORTED);
  return total;
}

// "x = -0x1.5p+2 (c0a80000): project 0x1.2p-3, platform 0x1.20002p-3" per line.
inline std::string describe(const SweepResult& result) {
  std::string text = std::to_string(result.disagreements) + " of " + std::to_string(result.checked) + " inputs differ" +
                     (result.disagreements > 0 ? ", among them:\n" : "\n");
  for (const Disagreement& d : result.first) {
    char line[160];
    std::snprintf(line, sizeof line, "  x = %a (%08x): project %a, platform %a\n",
                  static_cast<double>(std::bit_cast<float>(d.input)), static_cast<unsigned>(d.input),
                  static_cast<double>(std::bit_cast<float>(d.project)),
                  static_cast<double>(std::bit_cast<float>(d.platform)));
    text += line;
  }
  return text;
}

// The inputs that reach the training step's exponential: the softmax's
// differences clamped to [-40, 0] (both zeros) ...
inline std::vector<FloatRange> softmax_differences(std::uint32_t stride) {
  return {{0x00000000u, 0x00000000u}, {0x80000000u, 0xc2200000u, stride}};
}

// ... and its logarithm: the probability clamped to [1e-7, 1].
inline std::vector<FloatRange> loss_probabilities(std::uint32_t stride) {
  return {{std::bit_cast<std::uint32_t>(1e-7f), 0x3f800000u, stride}};
}

// Both pass NaN on (a NaN score makes NaN differences and probabilities):
// quiet and signalling, of either sign.
inline std::vector<FloatRange> not_a_numbers(std::uint32_t stride) {
  return {{0x7f800001u, 0x7fffffffu, stride}, {0xff800001u, 0xffffffffu, stride}};
}

}  // namespace fixtures

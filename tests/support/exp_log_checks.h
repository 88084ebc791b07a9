#pragma once

// The checks of the training step's exponential and logarithm against the C
// library, over every stride-th input that reaches them (stride 1: all).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "model/kernels/exp_log.h"
#include "support/float_sweep.h"

namespace fixtures {

// The exponential must equal the C library's exp on every input: the
// gradients, and so the model's bytes, depend on it. Where the two ever
// differ, the project's value stands and the message says where.
inline void check_exp_against_the_c_library(std::uint32_t stride) {
  std::vector<FloatRange> inputs = softmax_differences(stride);
  for (const FloatRange& range : not_a_numbers(stride * 64 + 1)) inputs.push_back(range);
  const SweepResult result = sweep_floats(
      inputs, [](float d) { return exp_to_float(static_cast<double>(d)); },
      [](float d) { return static_cast<float>(std::exp(static_cast<double>(d))); });
  EXPECT_EQ(result.disagreements, 0u) << describe(result);
}

// The logarithm is the float of the double nearest the true value, which
// is also what the C library's double-precision log rounded to float gives.
inline void check_log_against_the_c_library(std::uint32_t stride) {
  std::vector<FloatRange> inputs = loss_probabilities(stride);
  for (const FloatRange& range : not_a_numbers(stride * 64 + 1)) inputs.push_back(range);
  const SweepResult result = sweep_floats(
      inputs, [](float q) { return log_float(q); },
      [](float q) { return static_cast<float>(std::log(static_cast<double>(q))); });
  EXPECT_EQ(result.disagreements, 0u) << describe(result);
}

// A report, not a check: how far the C library's single-precision logf,
// which the loss used before, is from the project's logarithm. It is not
// rounded correctly everywhere (glibc's documents errors up to 0.82 ulp), and
// the project no longer depends on it; prints where the two differ, and how
// often by more than one ulp.
inline void report_the_c_library_logf(std::uint32_t stride) {
  const SweepResult result = sweep_floats(
      loss_probabilities(stride), [](float q) { return log_float(q); }, [](float q) { return std::log(q); });
  std::printf("the C library's logf against the project's log: %s", describe(result).c_str());
  auto logf_within_one_ulp = [](float q) {
    const float theirs = std::log(q);
    const float mine = log_float(q);
    const float infinity = std::numeric_limits<float>::infinity();
    const bool adjacent = std::nextafter(mine, -infinity) == theirs || std::nextafter(mine, infinity) == theirs;
    return adjacent ? mine : theirs;  // so only gaps beyond one ulp count
  };
  const SweepResult beyond_one_ulp = sweep_floats(
      loss_probabilities(stride), [](float q) { return log_float(q); }, logf_within_one_ulp);
  std::printf("of those, more than one ulp apart: %s", describe(beyond_one_ulp).c_str());
}

}  // namespace fixtures

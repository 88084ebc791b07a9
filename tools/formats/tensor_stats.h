#pragma once

// Figures of one of the model's parameter views (w1, b1, ...): the range,
// mean and spread of its finite values and the count of the others, for
// inspect and report.
#include <cmath>
#include <cstddef>
#include <cstdint>

struct ViewStats {
  const char* name;
  std::size_t offset;
  std::size_t count;
  double min = 0, max = 0, mean = 0, m2 = 0;  // Welford's running mean and squared deviations
  std::uint64_t finite = 0, nan = 0, inf = 0;
  double deviation() const { return finite == 0 ? std::nan("") : std::sqrt(m2 / static_cast<double>(finite)); }
};

inline void summarise_view(const float* params, ViewStats& view) {
  for (std::size_t n = 0; n < view.count; ++n) {
    const float value = params[view.offset + n];
    if (std::isnan(value)) {
      ++view.nan;
      continue;
    }
    if (std::isinf(value)) {
      ++view.inf;
      continue;
    }
    const double x = value;
    if (view.finite == 0 || x < view.min) view.min = x;
    if (view.finite == 0 || x > view.max) view.max = x;
    ++view.finite;
    const double delta = x - view.mean;
    view.mean += delta / static_cast<double>(view.finite);
    view.m2 += delta * (x - view.mean);
  }
  if (view.finite == 0) view.min = view.max = view.mean = std::nan("");
}

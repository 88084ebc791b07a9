#pragma once

#include <cstdint>

// Calls run_epoch(epoch) for epoch = 1 .. epoch_count in order and stops at
// the first non-zero result, which it returns; 0 when every epoch ran. The
// counter is 64-bit, so an epoch_count of INT32_MAX ends after its last
// epoch instead of overflowing.
template <class RunEpoch>
int for_each_epoch(std::int32_t epoch_count, RunEpoch&& run_epoch) {
  for (std::int64_t next = 1; next <= epoch_count; ++next) {
    if (const int code = run_epoch(static_cast<std::int32_t>(next)); code != 0) return code;
  }
  return 0;
}

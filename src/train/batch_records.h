#pragma once

#include <cstdint>

#include "base/sizes.h"

// The records of one mini-batch, in the order they were read: `count`
// rows of INPUT_SIZE features back to back, a label (1 to 7) and the
// weight of its class for each.
struct BatchRecords {
  const float* features = nullptr;
  const std::int32_t* labels = nullptr;
  const float* class_weights = nullptr;
  int count = 0;
};

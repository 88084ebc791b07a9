#include <array>

#include "model/kernels.h"

std::span<const Kernels* const> supported_kernels() {
  static const std::array<const Kernels*, 1> targets{&reference_kernels()};
  return targets;
}

const Kernels& best_kernels() { return *supported_kernels().front(); }

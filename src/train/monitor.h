#pragma once

// The figure a run watches to find its best epoch (for a kept best model
// and early stopping): the mean validation loss, or the accuracy.
#include <cstdint>
#include <optional>

#include "train/training_run.h"

enum class Monitor { loss, accuracy };

// One finished epoch, and whether it was the best so far (none without validation).
struct EpochEntry {
  EpochFigures figures;
  std::optional<bool> best;
};

struct BestEpoch {
  std::int32_t epoch = 0;
  double value = 0.0;
};

// The figure --monitor watches: the mean validation loss, or the accuracy.
double monitored_value(const EpochFigures& figures, Monitor monitor);
// Strictly better than the best so far (a tie keeps the earlier epoch).
bool improves(double value, const std::optional<BestEpoch>& best, Monitor monitor);

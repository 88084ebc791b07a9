/*
 * Turns an epoch's sums into the monitored figure and compares it with the best so far; callers
 * must leave out epochs that evaluated no records.
 */
#include "train/monitor.h"

double monitored_value(const EpochFigures& figures, Monitor monitor) {
  const double evaluated = static_cast<double>(figures.evaluated);
  return monitor == Monitor::loss ? figures.validation_loss_sum / evaluated
                                  : static_cast<double>(figures.correct) / evaluated;
}

bool improves(double value, const std::optional<BestEpoch>& best, Monitor monitor) {
  if (!best) return true;
  return monitor == Monitor::loss ? value < best->value : value > best->value;
}

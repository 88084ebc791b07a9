/*
 * Works out how many epochs a sweep trains and puts the figure in words. The count follows one run
 * of each configuration through the halving rule's rungs and multiplies by the runs at the end;
 * the text scales it by the records of an epoch and divides by the pace. Both need the same rule,
 * as the wording depends on it.
 */
#include "sweep/plan_cost.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

PlanCost plan_cost(std::span<const std::uint64_t> config_epochs, std::uint64_t runs_per_config,
                   const std::optional<HalvingRule>& rule) {
  PlanCost cost;
  for (const std::uint64_t epochs : config_epochs) cost.full_epochs += epochs * runs_per_config;
  // An empty list has to end here too: the code below reads the first and last of the sorted
  // epochs.
  if (!rule || config_epochs.empty()) {
    cost.epochs = cost.full_epochs;
    return cost;
  }
  std::uint64_t alive = config_epochs.size(), trained = 0, reached = 0;
  // The rungs must ascend, as the difference is unsigned. With 9 configurations of 9 epochs, rungs
  // 1 and 3 and a reduction of 3, this adds 9 x 1 and 3 x 2: 15 trained, one configuration left.
  for (const std::int32_t rung : rule->rungs) {
    trained += alive * (static_cast<std::uint64_t>(rung) - reached);
    reached = static_cast<std::uint64_t>(rung);
    alive = std::max<std::uint64_t>(1, alive / rule->reduction);
  }
  // Those left train to their end: taken as the longest.
  std::vector<std::uint64_t> longest(config_epochs.begin(), config_epochs.end());
  std::ranges::sort(longest, std::greater<>());
  // In the example the one left adds 9 - 3, so 21 epochs against 81 in full.
  for (std::uint64_t n = 0; n < alive; ++n) trained += longest[n] - reached;
  cost.epochs = trained * runs_per_config;
  // The list is sorted, so its ends are equal only when all the epochs are.
  cost.bound = rule->asynchronous || longest.front() != longest.back();
  return cost;
}

std::string cost_text(const PlanCost& cost, const std::optional<HalvingRule>& rule, std::uint64_t records,
                      std::optional<double> pace) {
  char line[512];
  const unsigned long long read = static_cast<unsigned long long>(cost.epochs * records);
  std::string text = "Cost: ";
  if (rule) {
    std::snprintf(line, sizeof line, "%s%llu epochs halved, of the %llu of every run to its end, ",
                  !cost.bound          ? ""
                  : rule->asynchronous ? "about "
                                       : "at most ",
                  static_cast<unsigned long long>(cost.epochs), static_cast<unsigned long long>(cost.full_epochs));
    text += line;
  } else {
    text += std::to_string(cost.epochs) + " epochs, ";
  }
  std::snprintf(line, sizeof line, "each a pass over %llu records (%llu records)",
                static_cast<unsigned long long>(records), read);
  text += line;
  if (pace) {
    const double seconds = static_cast<double>(read) / *pace;
    if (seconds < 120.0) {
      std::snprintf(line, sizeof line, "; about %.0f s at %g records/s", seconds, *pace);
    } else if (seconds < 7200.0) {
      std::snprintf(line, sizeof line, "; about %.1f min at %g records/s", seconds / 60.0, *pace);
    } else {
      std::snprintf(line, sizeof line, "; about %.1f h at %g records/s", seconds / 3600.0, *pace);
    }
    text += line;
  } else {
    text += "; --pace R (records a second, the sweep's runs together) gives a time";
  }
  return text;
}

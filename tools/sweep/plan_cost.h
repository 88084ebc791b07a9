#pragma once

// What a plan will cost before it runs: the epochs its runs train, each a
// pass over the data, and a time when the sweep's pace is known. Halved, the
// synchronous rule decides how many configurations reach each rung, so the
// epochs follow from the rule alone (the configurations that go on taken as
// the longest, when their epochs differ: an upper bound); the asynchronous
// rule may let more go on, so its count is the same figure, not a bound.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sweep/halving.h"

struct PlanCost {
  std::uint64_t epochs = 0;       // trained, with the halving rule if any
  std::uint64_t full_epochs = 0;  // every run to its end
  bool bound = false;             // `epochs` is at most (synchronous, epochs differ) or about (asynchronous)
};

// `config_epochs`: the epochs of each configuration, in plan order;
// `runs_per_config`: its seeds x folds.
PlanCost plan_cost(std::span<const std::uint64_t> config_epochs, std::uint64_t runs_per_config,
                   const std::optional<HalvingRule>& rule);

// "Cost: 18 epochs of 600 records (10800 records), about 4 s at 3000 records/s";
// without a pace it says how to get a time.
std::string cost_text(const PlanCost& cost, const std::optional<HalvingRule>& rule, std::uint64_t records,
                      std::optional<double> pace);

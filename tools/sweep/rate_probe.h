#pragma once

// What a sweep over learning rates alone says about the rate to train with:
// the configurations' ranked figure against their rate, and a rate and a
// schedule suggested from it. The rule: the best configuration's rate; with
// it `cosine` when its best run was still improving at its last epoch (a
// longer run at that rate, decayed to the end, goes on improving), else
// `plateau` (it got worse before the end: cut the rate when validation stops
// improving). A sweep whose configurations differ in anything but the rate,
// or with fewer than three ranked configurations, or halved, has none.
#include <optional>
#include <string>
#include <vector>

#include "sweep/leaderboard.h"
#include "sweep/plan_file.h"

struct ProbePoint {
  std::string rate;  // as planned: "3e-4"
  double value = 0.0;
  double figure = 0.0;  // the configuration's mean ranked figure
};

struct RateProbe {
  std::vector<ProbePoint> curve;             // by rate, lowest first
  std::string rate, schedule;                // the suggestion
  std::uint64_t best_epoch = 0, epochs = 0;  // of the best configuration's best run
  int edge = 0;                              // -1: the best rate is the lowest probed, 1: the highest
};

std::optional<RateProbe> rate_probe(const Plan& plan, const Leaderboard& leaderboard);

// "suggested: --learning-rate 0.001 --schedule cosine (the best rate, ...)"
std::string probe_text(const RateProbe& probe);

#pragma once

// The sampled settings of a sweep's plan: a distribution for one of train's
// options, and the values drawn from it. The draws use only splitmix64 and
// IEEE double arithmetic (the logarithm and exponential are exp_log's), so a
// seed gives the same values, as the same text, on every machine.
//
// Each option draws from a stream of its own, seeded by the plan's seed and
// the option's name, one value a sample in order: adding an option to the
// space leaves the others' values alone, and asking for more samples keeps
// the first ones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class DistributionKind { uniform, log_uniform, integer, choice };

struct Distribution {
  DistributionKind kind = DistributionKind::uniform;
  double low = 0, high = 0;           // uniform and log_uniform: [low, high]
  std::uint64_t first = 0, last = 0;  // integer: first to last, both included
  std::vector<std::string> choices;   // choice: the values, each equally likely
  std::vector<std::string> bounds;    // the bounds or choices as written, for checks
};

// Reads "uniform:A:B", "log-uniform:A:B", "int:A:B" or "choice:V,W,...".
// On failure gives nothing with `error` saying what is wrong.
std::optional<Distribution> parse_distribution(std::string_view text, std::string& error);

// `count` values of `distribution` for the option `name` ("learning-rate")
// from `seed`, as text train reads: a real is the shortest text of the float
// drawn (train rounds its reals to float), held inside the float bounds.
std::vector<std::string> draw_values(const Distribution& distribution, std::string_view name, std::uint64_t seed,
                                     std::uint64_t count);

/*
 * Parses the text of a search distribution and draws values from it as text. Parsing checks
 * everything drawing relies on: ordered bounds, positive ones for a logarithmic scale, and at
 * least one choice. Drawing starts a generator from the seed and the option's name and takes the
 * values from it one after another, so the same inputs give the same list, and a longer list
 * begins with the shorter one.
 */
#include "sweep/sampling.h"

#include "base/splitmix64.h"
#include "formats/float_text.h"
#include "formats/number_text.h"
#include "model/kernels/exp_log.h"

namespace {

// FNV-1a of the option's name, to give each option a stream of its own.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  // The cast keeps the hash the same whether char is signed or not; the product is meant to wrap
  // at 64 bits.
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  return hash;
}

// A double of [0, 1) from the top 53 bits of one draw: exact, no rounding.
double unit_draw(std::uint64_t& state) { return static_cast<double>(splitmix64_next(state) >> 11) * 0x1.0p-53; }

// A whole number of [0, span) without bias: draws at or above the last whole
// multiple of `span` are drawn again. A span of 0 stands for 2^64.
std::uint64_t index_draw(std::uint64_t& state, std::uint64_t span) {
  if (span == 0) return splitmix64_next(state);
  // For a span of 3 the limit is 1: only the draw 0 is refused, and the 2^64 - 1 others split
  // evenly over three remainders. For a power of two the limit is 0 and no draw is refused.
  const std::uint64_t limit = -span % span;  // 2^64 mod span: draws below it are refused
  while (true) {
    const std::uint64_t draw = splitmix64_next(state);
    if (draw >= limit) return draw % span;
  }
}

float held_inside(float value, float low, float high) { return value < low ? low : value > high ? high : value; }

// Wants exactly one colon. Either side may be empty here; whether it is a number is for the caller
// to find out.
std::optional<std::pair<std::string, std::string>> two_bounds(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::pair(std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)));
}

}  // namespace

std::optional<Distribution> parse_distribution(std::string_view text, std::string& error) {
  const std::size_t colon = text.find(':');
  const std::string_view kind = text.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  Distribution distribution;
  if (kind == "choice") {
    distribution.kind = DistributionKind::choice;
    std::size_t start = 0;
    // For "A,B" the first turn takes "A" and moves `start` to 2; the second finds no comma, so
    // substr runs to the end and takes "B". Without a colon the loop is not entered and the check
    // after it reports the missing values, while "choice:" fails inside on its empty value.
    while (colon != std::string_view::npos) {
      const std::size_t comma = rest.find(',', start);
      distribution.choices.emplace_back(rest.substr(start, comma - start));
      if (distribution.choices.back().empty()) {
        error = "a choice needs values, as in choice:A,B";
        return std::nullopt;
      }
      // Compared as text, so 1 and 1.0 count as two values.
      for (std::size_t n = 0; n + 1 < distribution.choices.size(); ++n) {
        if (distribution.choices[n] == distribution.choices.back()) {
          error = "the value '" + distribution.choices.back() + "' is listed twice";
          return std::nullopt;
        }
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (distribution.choices.empty()) {
      error = "a choice needs values, as in choice:A,B";
      return std::nullopt;
    }
    distribution.bounds = distribution.choices;
    return distribution;
  }
  const bool real = kind == "uniform" || kind == "log-uniform";
  if (!real && kind != "int") {
    error = "the distribution must be uniform:A:B, log-uniform:A:B, int:A:B or choice:V,W,...";
    return std::nullopt;
  }
  const auto bounds = two_bounds(rest);
  if (colon == std::string_view::npos || !bounds) {
    error = std::string(kind) + " needs two bounds, as in " + std::string(kind) + ":A:B";
    return std::nullopt;
  }
  distribution.bounds = {bounds->first, bounds->second};
  if (real) {
    distribution.kind = kind == "uniform" ? DistributionKind::uniform : DistributionKind::log_uniform;
    const auto low = to_real(bounds->first), high = to_real(bounds->second);
    if (!low || !high) {
      error = "the bounds must be finite numbers";
      return std::nullopt;
    }
    // Compared as floats because the draws are rounded to float: two doubles that round to the
    // same float would leave a single value to draw.
    if (!(static_cast<float>(*low) < static_cast<float>(*high))) {
      error = "the lower bound must be below the upper one (as floats)";
      return std::nullopt;
    }
    // Also tested as a float: 1e-50 is above 0 as a double but rounds to 0, which has no
    // logarithm.
    if (distribution.kind == DistributionKind::log_uniform && !(static_cast<float>(*low) > 0.0f)) {
      error = "a log-uniform distribution needs bounds above 0";
      return std::nullopt;
    }
    distribution.low = *low;
    distribution.high = *high;
    return distribution;
  }
  distribution.kind = DistributionKind::integer;
  const auto first = to_count(bounds->first), last = to_count(bounds->second);
  if (!first || !last) {
    error = "the bounds must be whole numbers";
    return std::nullopt;
  }
  // Equal bounds are allowed: int:3:3 gives 3 at each draw.
  if (*first > *last) {
    error = "the lower bound must not be above the upper one";
    return std::nullopt;
  }
  distribution.first = *first;
  distribution.last = *last;
  return distribution;
}

std::vector<std::string> draw_values(const Distribution& distribution, std::string_view name, std::uint64_t seed,
                                     std::uint64_t count) {
  // Mixing in the name keeps two options of one sweep from drawing in step under the same seed.
  std::uint64_t state = seed ^ name_hash(name);
  std::vector<std::string> values;
  values.reserve(count);
  const float low = static_cast<float>(distribution.low), high = static_cast<float>(distribution.high);
  // The logarithms of the float bounds, as floats: ln is exp_log's, so the
  // same on every machine. A draw is e^(ln a + u (ln b - ln a)) for u of
  // [0, 1), in double, rounded to float once and held inside [a, b], since
  // the rounded logarithms may reach just past the bounds.
  const double log_low = distribution.kind == DistributionKind::log_uniform ? log_float(low) : 0.0;
  const double log_high = distribution.kind == DistributionKind::log_uniform ? log_float(high) : 0.0;
  for (std::uint64_t n = 0; n < count; ++n) {
    switch (distribution.kind) {
      case DistributionKind::uniform: {
        const double u = unit_draw(state);
        // Worked out in double from the bounds as parsed, then rounded once. Rounding can land on
        // the upper bound itself, or past a bound's float value, hence the clamp.
        const double value = distribution.low + u * (distribution.high - distribution.low);
        values.push_back(format_float(held_inside(static_cast<float>(value), low, high)));
        break;
      }
      case DistributionKind::log_uniform: {
        const double u = unit_draw(state);
        // Even steps in the exponent are even ratios in the value: between 1e-4 and 1e-2 a u of
        // 0.5 gives about 1e-3.
        const double exponent = log_low + u * (log_high - log_low);
        values.push_back(format_float(held_inside(exp_to_float(exponent), low, high)));
        break;
      }
      case DistributionKind::integer:
        // Both bounds are included: int:2:5 has a span of 4, and draws of 0 to 3 give 2 to 5. For
        // the full 64-bit range the span wraps to 0, which index_draw takes as 2^64.
        values.push_back(
            std::to_string(distribution.first + index_draw(state, distribution.last - distribution.first + 1)));
        break;
      case DistributionKind::choice:
        // Each draw is independent, so a choice can come up more than once. The list must not be
        // empty, as a span of 0 would index far outside it; parse_distribution sees to that.
        values.push_back(distribution.choices[index_draw(state, distribution.choices.size())]);
        break;
    }
  }
  return values;
}

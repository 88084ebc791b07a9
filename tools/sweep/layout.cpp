/*
 * Works out ways to split the CPUs between runs side by side and threads per run, and picks one by
 * measured throughput. candidate_layouts gives the splits to time; their rates, timed or read by
 * parse_measured_layouts, go to choose_layout, which returns an index into the span it was given.
 * measured_text takes that index with the same span, so the span must not change in between.
 */
#include "sweep/layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "formats/number_text.h"

std::vector<Layout> candidate_layouts(std::uint64_t cpus, std::uint64_t runs) {
  cpus = std::max<std::uint64_t>(cpus, 1);
  runs = std::max<std::uint64_t>(runs, 1);
  std::vector<std::uint64_t> jobs;
  const auto add = [&](std::uint64_t threads) {
    const std::uint64_t j = std::min(cpus / threads, runs);
    if (std::ranges::find(jobs, j) == jobs.end()) jobs.push_back(j);
  };
  for (std::uint64_t threads = 1; threads <= cpus; ++threads) {
    if (cpus % threads == 0) add(threads);
  }
  // Powers of two add splits that the divisors miss: 7 CPUs have the divisors 1 and 7, giving 7
  // runs and 1, while 2 threads add 7 / 2 = 3 runs. The layouts are then 7 x 1, 3 x 2 and 1 x 7.
  for (std::uint64_t threads = 1; threads <= cpus; threads *= 2) add(threads);
  std::ranges::sort(jobs, std::greater<>());
  std::vector<Layout> layouts;
  for (const std::uint64_t j : jobs) layouts.push_back({j, cpus / j});
  return layouts;
}

std::optional<std::size_t> choose_layout(std::span<const MeasuredLayout> measured, std::uint64_t runs) {
  runs = std::max<std::uint64_t>(runs, 1);
  std::optional<std::size_t> best;
  double best_cost = 0.0;
  for (std::size_t n = 0; n < measured.size(); ++n) {
    const MeasuredLayout& m = measured[n];
    // Written as a negation so that a NaN rate is passed over too. The division below needs `jobs`
    // above 0.
    if (m.layout.jobs > runs || !(m.rate > 0.0)) continue;
    const std::uint64_t rounds = (runs + m.layout.jobs - 1) / m.layout.jobs;
    // A short last round is charged in full: for 4 runs, 3 at a time at 3500 take 2 rounds and
    // cost 6 / 3500 = 0.00171, while 2 at a time at 2500 cost 4 / 2500 = 0.0016 and win despite
    // the lower rate.
    const double cost = static_cast<double>(rounds * m.layout.jobs) / m.rate;
    if (!best || cost < best_cost || (cost == best_cost && m.layout.jobs < measured[*best].layout.jobs)) {
      best = n;
      best_cost = cost;
    }
  }
  return best;
}

std::string layout_text(const Layout& layout) {
  return std::to_string(layout.jobs) + (layout.jobs == 1 ? " run" : " runs") + " at a time, " +
         std::to_string(layout.threads) + (layout.threads == 1 ? " thread" : " threads") + " each";
}

std::string measured_text(std::span<const MeasuredLayout> measured, std::size_t chosen) {
  char figure[64];
  std::snprintf(figure, sizeof figure, "%.0f", measured[chosen].rate);
  std::string text = "(measured " + std::string(figure) + " samples/s in all";
  std::vector<std::string> others;
  for (std::size_t n = 0; n < measured.size(); ++n) {
    if (n == chosen) continue;
    std::snprintf(figure, sizeof figure, "%.0f for %llu x %llu", measured[n].rate,
                  static_cast<unsigned long long>(measured[n].layout.jobs),
                  static_cast<unsigned long long>(measured[n].layout.threads));
    others.emplace_back(figure);
  }
  for (std::size_t n = 0; n < others.size(); ++n) {
    text += n == 0 ? ", against " : n + 1 == others.size() ? " and " : ", ";
    text += others[n];
  }
  return text + ")";
}

std::optional<std::vector<MeasuredLayout>> parse_measured_layouts(std::string_view text, std::string& error) {
  std::vector<MeasuredLayout> measured;
  for (bool more = true; more;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // `item` still views the original characters after `text` moves on. A trailing comma leaves
    // one more, empty item, which is refused below.
    more = comma != std::string_view::npos;
    text = more ? text.substr(comma + 1) : std::string_view();
    const std::size_t by = item.find('x'), equals = item.find('=');
    std::optional<std::uint64_t> jobs, threads;
    std::optional<double> rate;
    if (by != std::string_view::npos && equals != std::string_view::npos && by < equals) {
      jobs = to_count(item.substr(0, by));
      threads = to_count(item.substr(by + 1, equals - by - 1));
      rate = to_real(item.substr(equals + 1));
    }
    if (!jobs || !threads || !rate || *jobs == 0 || *threads == 0 || !std::isfinite(*rate) || *rate < 0.0) {
      error.assign(1, '\'').append(item).append("' is not RUNSxTHREADS=SAMPLES_A_SECOND");
      return std::nullopt;
    }
    measured.push_back({{*jobs, *threads}, *rate});
  }
  return measured;
}

/*
 * Suggests a learning rate and a schedule from a ranked leaderboard whose configurations differ in
 * the rate alone. One pass over the board both checks that condition and collects the curve; the
 * suggestion then comes from the first configuration and the run statuses, and the text is made
 * from the result. The plan has to be the one the leaderboard was ranked from, as its pointers are
 * turned into indexes.
 */
#include "sweep/rate_probe.h"

#include <algorithm>

#include "formats/number_text.h"

std::optional<RateProbe> rate_probe(const Plan& plan, const Leaderboard& leaderboard) {
  if (leaderboard.halving || leaderboard.board.empty()) return std::nullopt;
  // Every configuration has the same settings but its rate (the probe's
  // epochs, say).
  const auto rate_of = [](const Configuration& c) -> const std::string* {
    for (const auto& [name, value] : c.settings) {
      if (name == "learning_rate") return &value;
    }
    return nullptr;
  };
  const auto others = [](const Configuration& c) {
    auto settings = c.settings;
    std::erase_if(settings, [](const auto& setting) { return setting.first == "learning_rate"; });
    return settings;
  };
  const Configuration& first = leaderboard.board.front();
  RateProbe probe;
  for (const Configuration& c : leaderboard.board) {
    const std::string* rate = rate_of(c);
    // Tested before the figure, so a configuration with no finished run can still rule the probe
    // out. The settings are compared in order.
    if (rate == nullptr || others(c) != others(first)) return std::nullopt;
    const auto& figure = leaderboard.by_accuracy ? c.accuracy.mean : c.loss.mean;
    if (!figure) continue;
    const auto value = to_real(*rate);
    if (!value) return std::nullopt;
    probe.curve.push_back({*rate, *value, *figure});
  }
  // Having figures at all means the first configuration has one, as the board puts those without
  // last.
  if (probe.curve.size() < 3) return std::nullopt;
  // The board is ranked: its first configuration has the best figure.
  const Configuration& best = first;
  probe.rate = *rate_of(best);
  // best_run points into plan.runs and the statuses are in plan order, so the distance is the
  // index of its status.
  const std::size_t index = static_cast<std::size_t>(best.best_run - plan.runs.data());
  probe.epochs = leaderboard.statuses[index].epochs.size();
  probe.best_epoch = ranked_epoch(best, leaderboard.by_accuracy);
  // With 5 epochs recorded, a best epoch of 5 gives cosine and one of 3 gives plateau.
  probe.schedule = probe.best_epoch >= probe.epochs ? "cosine" : "plateau";
  std::ranges::stable_sort(probe.curve, {}, &ProbePoint::value);
  // Rates are matched by their planned text, not by value.
  if (probe.rate == probe.curve.front().rate) probe.edge = -1;
  if (probe.rate == probe.curve.back().rate) probe.edge = 1;
  return probe;
}

std::string probe_text(const RateProbe& probe) {
  std::string text = "suggested: --learning-rate " + probe.rate + " --schedule " + probe.schedule + " (the best rate, ";
  text += probe.schedule == "cosine"
              ? "still improving at its last epoch, "
              : "best at epoch " + std::to_string(probe.best_epoch) + " of " + std::to_string(probe.epochs) + ", ";
  text += probe.schedule == "cosine" ? "so a longer run decays it to the end)" : "so the rate is cut when it stalls)";
  if (probe.edge != 0) {
    text += probe.edge > 0 ? "; it is the highest probed: probe higher rates before trusting it"
                           : "; it is the lowest probed: probe lower rates before trusting it";
  }
  return text;
}

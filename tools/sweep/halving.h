#pragma once

// Successive halving over a sweep's epochs. Every configuration trains to the
// first rung (an epoch count); there the best 1 in `reduction` of them, by the
// mean over their runs of the monitored validation figure at that epoch, go
// on to the next rung with --resume, and the rest stop, pruned. After the last
// rung the configurations left train to their end.
//
// Synchronous: a rung is decided once every configuration that takes part in
// it has reached it, all at once; max(1, floor(n / reduction)) of its n
// configurations go on, the best first, ties to the lower configuration
// number (the plan's order). The decisions depend only on the figures, which
// are the same bytes whoever trains the runs, so they do not depend on the
// number of runners, on the order runs finish in, or on stops and restarts.
//
// Asynchronous: a configuration goes on as soon as it is among the best
// floor(a / reduction) of the a configurations that have reached the rung so
// far; once all have reached it, the rest are pruned (and, when none went on,
// the best one goes on). No runner waits for a rung, but the decisions then
// depend on the order in which runs reach it.
//
// The rule lives in DIR/halving.json; the decisions in DIR/rungs.jsonl, one
// line each in the order they were taken, rewritten whole through a temporary
// file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct HalvingRule {
  std::vector<std::int32_t> rungs;  // epochs, increasing
  std::uint64_t reduction = 2;
  bool asynchronous = false;
  bool by_accuracy = false;  // the figure: validation loss (lower is better) or accuracy (higher is better)
};

struct RungDecision {
  std::size_t rung = 0;  // the index in `rungs`
  std::uint64_t config = 0;
  double figure = 0.0;
  bool promoted = false;
};

// Where a configuration stands: its figure at each rung it has reached (every
// run of it has that epoch in its record).
struct ConfigProgress {
  std::uint64_t config = 0;
  std::vector<std::optional<double>> figures;  // one per rung
};

std::string halving_path(const std::string& folder);
std::string rungs_path(const std::string& folder);

// DIR/halving.json, one line.
std::string halving_text(const HalvingRule& rule);
// Reads DIR/halving.json: nothing and an empty `error` when there is none
// (a plain grid), nothing and `error` when it is unusable.
std::optional<HalvingRule> read_halving(const std::string& folder, std::string& error);

// The monitored figure's name, as the messages and the report give it.
const char* halving_figure_name(const HalvingRule& rule);

// One line of DIR/rungs.jsonl, without its line feed.
std::string decision_line(const HalvingRule& rule, const RungDecision& decision);
// Reads DIR/rungs.jsonl (none there: no decision yet), checking each line
// against the rule and the lines before it; `configs` are the plan's
// configuration numbers. On failure gives nothing with `error` naming the
// line and its field.
std::optional<std::vector<RungDecision>> read_decisions(const std::string& folder, const HalvingRule& rule,
                                                        const std::vector<std::uint64_t>& configs, std::string& error);
// Rewrites DIR/rungs.jsonl through a temporary file; false with errno.
bool write_decisions(const std::string& folder, const HalvingRule& rule, const std::vector<RungDecision>& decisions);

// Adds to `decisions` what the rule decides now, given where each
// configuration stands; true when it added any.
bool decide_rungs(const HalvingRule& rule, const std::vector<ConfigProgress>& progress,
                  std::vector<RungDecision>& decisions);

// Checks the decisions of a synchronous rule against what the rule decides
// from `progress`: the line (from 1) and field of the first that differs, or
// nothing. (Asynchronous decisions depend on the order of arrival and are
// only checked against the figures.)
std::optional<std::string> decisions_disagree(const HalvingRule& rule, const std::vector<ConfigProgress>& progress,
                                              const std::vector<RungDecision>& decisions);

// The epoch a configuration's runs train to next: the first rung it has not
// gone on from, or nothing for its end; `pruned` when it was stopped.
std::optional<std::int32_t> next_rung(const HalvingRule& rule, const std::vector<RungDecision>& decisions,
                                      std::uint64_t config, bool& pruned);

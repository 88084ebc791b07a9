/*
 * Applies successive halving to a sweep's configurations: at each rung they are ranked by one
 * figure and only the best go on. The rule comes from halving.json, and the decisions are kept in
 * rungs.jsonl, where each line is checked against the rule and the lines above it. decide_rungs
 * adds the decisions that the progress so far allows, and next_rung turns them into the epoch a
 * configuration trains to. Decisions are only ever appended to the list, and one at a later rung
 * must follow the promotion that led to it. No lock is taken here, so callers that read, decide
 * and write must hold their own.
 */
#include "sweep/halving.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/file_handle.h"
#include "formats/json_read.h"
#include "formats/number_text.h"

namespace {

// Callers treat a missing file as normal and an unreadable one as an error, so `present` is false
// only when the open fails with ENOENT. A read that breaks off midway also returns false, with
// `present` true.
bool read_whole(const std::string& path, std::string& text, bool& present) {
  FileHandle file(std::fopen(path.c_str(), "rb"));
  present = static_cast<bool>(file) || errno != ENOENT;
  if (!file) return false;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, got);
  return !std::ferror(file.get());
}

// Strict in both directions, so equal figures are better neither way and the caller has to break
// the tie.
bool better(const HalvingRule& rule, double a, double b) { return rule.by_accuracy ? a > b : a < b; }

// The configurations of `candidates` that have reached rung `k`, the best
// first, ties to the lower configuration number.
std::vector<RungDecision> ranked_arrivals(const HalvingRule& rule, const std::vector<const ConfigProgress*>& candidates,
                                          std::size_t k) {
  std::vector<RungDecision> arrived;
  for (const ConfigProgress* config : candidates) {
    // A configuration has no figure at a rung it has not reached. Entries start as not promoted,
    // so one that is stored unchanged is a pruning.
    if (config->figures[k]) arrived.push_back({k, config->config, *config->figures[k], false});
  }
  std::ranges::stable_sort(arrived, [&rule](const RungDecision& a, const RungDecision& b) {
    // Falling back on the configuration number makes the ranking independent of the order in which
    // progress is listed, so every process that decides from the same figures gets the same
    // result.
    if (a.figure != b.figure) return better(rule, a.figure, b.figure);
    return a.config < b.config;
  });
  return arrived;
}

// Null means not decided yet, which is different from a decision with `promoted` false.
const RungDecision* decision_of(const std::vector<RungDecision>& decisions, std::size_t rung, std::uint64_t config) {
  for (const RungDecision& decision : decisions) {
    if (decision.rung == rung && decision.config == config) return &decision;
  }
  return nullptr;
}

// 17 significant digits let a double be read back exactly, which decisions_disagree needs because
// it compares figures with !=. 0.1 is written as 0.10000000000000001.
std::string number_text(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

std::string halving_path(const std::string& folder) {
  return (std::filesystem::path(folder) / "halving.json").string();
}
std::string rungs_path(const std::string& folder) { return (std::filesystem::path(folder) / "rungs.jsonl").string(); }

const char* halving_figure_name(const HalvingRule& rule) { return rule.by_accuracy ? "accuracy" : "validation loss"; }

// Only numbers and fixed words go in, so nothing needs escaping. The names and words must stay
// those read_halving accepts.
std::string halving_text(const HalvingRule& rule) {
  std::string text = "{\"rungs\":[";
  for (std::size_t n = 0; n < rule.rungs.size(); ++n) {
    if (n > 0) text += ',';
    text += std::to_string(rule.rungs[n]);
  }
  text += "],\"reduction\":" + std::to_string(rule.reduction) + ",\"mode\":\"" +
          (rule.asynchronous ? "asynchronous" : "synchronous") + "\",\"monitor\":\"" +
          (rule.by_accuracy ? "accuracy" : "loss") + "\"}\n";
  return text;
}

// Nothing with an empty `error` means there is no halving.json; nothing with a text means it is
// there but cannot be used. Callers tell the two apart by `error`, which is why it is cleared
// first.
std::optional<HalvingRule> read_halving(const std::string& folder, std::string& error) {
  const std::string path = halving_path(folder);
  std::string text;
  bool present = false;
  error.clear();
  if (!read_whole(path, text, present)) {
    if (present) error = "cannot read '" + path + "'";
    return std::nullopt;
  }
  // Returns nullopt so that a failed check can set the error and leave in one statement.
  auto bad = [&](const std::string& field, const std::string& why) {
    error = path + ": \"" + field + "\" " + why;
    return std::nullopt;
  };
  std::string why;
  const auto parsed = parse_json(text, why);
  if (!parsed || !parsed->is(JsonNode::Kind::object)) {
    error = path + ": not a JSON object" + (why.empty() ? "" : " (" + why + ")");
    return std::nullopt;
  }
  HalvingRule rule;
  const JsonNode* rungs = parsed->member("rungs");
  if (rungs == nullptr || !rungs->is(JsonNode::Kind::array) || rungs->items.empty()) {
    return bad("rungs", "must be a non-empty array of increasing epochs");
  }
  for (const JsonNode& rung : rungs->items) {
    const auto epoch = rung.is(JsonNode::Kind::number) ? to_count(rung.text) : std::nullopt;
    // The upper bound makes the cast to int32 below exact. Epochs must strictly increase: 2,4,8
    // passes and 2,4,4 is refused.
    if (!epoch || *epoch < 1 || *epoch > INT32_MAX ||
        (!rule.rungs.empty() && *epoch <= std::uint64_t(rule.rungs.back()))) {
      return bad("rungs", "must be a non-empty array of increasing epochs");
    }
    rule.rungs.push_back(static_cast<std::int32_t>(*epoch));
  }
  const JsonNode* reduction = parsed->member("reduction");
  const auto factor =
      reduction != nullptr && reduction->is(JsonNode::Kind::number) ? to_count(reduction->text) : std::nullopt;
  // decide_rungs divides by this: 0 could not be divided by, and 1 would let every configuration
  // go on.
  if (!factor || *factor < 2) return bad("reduction", "must be a whole number of at least 2");
  rule.reduction = *factor;
  const auto mode = json_string(*parsed, "mode");
  if (!mode || (*mode != "synchronous" && *mode != "asynchronous")) {
    return bad("mode", "must be \"synchronous\" or \"asynchronous\"");
  }
  rule.asynchronous = *mode == "asynchronous";
  const auto monitor = json_string(*parsed, "monitor");
  if (!monitor || (*monitor != "loss" && *monitor != "accuracy"))
    return bad("monitor", "must be \"loss\" or \"accuracy\"");
  rule.by_accuracy = *monitor == "accuracy";
  return rule;
}

// The epoch follows from the rung, but writing it lets read_decisions notice a file made under
// other rungs. `decision.rung` must be an index into rule.rungs.
std::string decision_line(const HalvingRule& rule, const RungDecision& decision) {
  return "{\"rung\":" + std::to_string(decision.rung) + ",\"epoch\":" + std::to_string(rule.rungs[decision.rung]) +
         ",\"config\":" + std::to_string(decision.config) + ",\"figure\":" + number_text(decision.figure) +
         ",\"decision\":\"" + (decision.promoted ? "promoted" : "pruned") + "\"}";
}

// A missing file means nothing is decided yet and gives an empty list. The first bad line refuses
// the whole file, with its number in the error; a blank line counts as bad.
std::optional<std::vector<RungDecision>> read_decisions(const std::string& folder, const HalvingRule& rule,
                                                        const std::vector<std::uint64_t>& configs, std::string& error) {
  const std::string path = rungs_path(folder);
  std::string text;
  bool present = false;
  std::vector<RungDecision> decisions;
  if (!read_whole(path, text, present)) {
    if (!present) return decisions;
    error = "cannot read '" + path + "'";
    return std::nullopt;
  }
  std::size_t number = 0, start = 0;
  auto bad = [&](const std::string& field, const std::string& why) {
    error = path + ":" + std::to_string(number) + ": \"" + field + "\" " + why;
    return std::nullopt;
  };
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++number;
    std::string why;
    const auto parsed = parse_json(line, why);
    if (!parsed || !parsed->is(JsonNode::Kind::object)) {
      error = path + ":" + std::to_string(number) + ": not a JSON object" + (why.empty() ? "" : " (" + why + ")");
      return std::nullopt;
    }
    // A missing member, one that is not a number, and a number that is not a count all give
    // nothing, so each check below covers all three.
    auto whole = [&parsed](const char* name) -> std::optional<std::uint64_t> {
      const JsonNode* node = parsed->member(name);
      return node != nullptr && node->is(JsonNode::Kind::number) ? to_count(node->text) : std::nullopt;
    };
    RungDecision decision;
    const auto rung = whole("rung");
    // Checked first because the rung indexes rule.rungs in the next check.
    if (!rung || *rung >= rule.rungs.size()) {
      return bad("rung", "must be a rung of halving.json, 0 to " + std::to_string(rule.rungs.size() - 1));
    }
    decision.rung = *rung;
    const auto epoch = whole("epoch");
    // With rungs at epochs 2, 4 and 8, a line for rung 1 must say epoch 4.
    if (!epoch || *epoch != static_cast<std::uint64_t>(rule.rungs[decision.rung])) {
      return bad("epoch", "must be " + std::to_string(rule.rungs[decision.rung]) + ", the epoch of rung " +
                              std::to_string(decision.rung));
    }
    const auto config = whole("config");
    if (!config || std::ranges::find(configs, *config) == configs.end()) {
      return bad("config", "must be a configuration of the plan");
    }
    decision.config = *config;
    // decision_of returns the first match, so a second, perhaps opposite, decision would go unseen
    // there while next_rung would count both.
    if (decision_of(decisions, decision.rung, decision.config) != nullptr) {
      return bad("config", "is decided twice at rung " + std::to_string(decision.rung));
    }
    // Only lines above this one are searched, so the order matters too: a promotion at rung 0 must
    // stand before the same configuration's line at rung 1. decide_rungs appends in that order.
    if (decision.rung > 0) {
      const RungDecision* before = decision_of(decisions, decision.rung - 1, decision.config);
      if (before == nullptr || !before->promoted) {
        return bad("config", "did not go on from rung " + std::to_string(decision.rung - 1));
      }
    }
    const auto figure = json_number(*parsed, "figure");
    if (!figure) return bad("figure", "must be a number");
    decision.figure = *figure;
    const auto verdict = json_string(*parsed, "decision");
    if (!verdict || (*verdict != "promoted" && *verdict != "pruned")) {
      return bad("decision", "must be \"promoted\" or \"pruned\"");
    }
    decision.promoted = *verdict == "promoted";
    decisions.push_back(decision);
  }
  return decisions;
}

// The list replaces the file whole, so it must hold the earlier decisions as well as the new ones.
bool write_decisions(const std::string& folder, const HalvingRule& rule, const std::vector<RungDecision>& decisions) {
  std::string text;
  for (const RungDecision& decision : decisions) text += decision_line(rule, decision) + "\n";
  AtomicFile file;
  if (file.open(rungs_path(folder), TemporaryName::unique) != AtomicOpenOutcome::opened) return false;
  if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size()) return false;
  return file.commit();
}

// Walks the rungs from the first, narrowing the candidates to those promoted, and returns whether
// anything was added. Decisions already in the list are never changed, so calling it again with
// the same progress adds nothing. One call can settle several rungs if the figures are there.
bool decide_rungs(const HalvingRule& rule, const std::vector<ConfigProgress>& progress,
                  std::vector<RungDecision>& decisions) {
  const std::size_t before = decisions.size();
  std::vector<const ConfigProgress*> candidates;
  for (const ConfigProgress& config : progress) candidates.push_back(&config);
  // A rung's candidates are known once the rung before is decided whole.
  bool candidates_known = true;
  for (std::size_t k = 0; k < rule.rungs.size() && !candidates.empty(); ++k) {
    const std::vector<RungDecision> arrived = ranked_arrivals(rule, candidates, k);
    // Being all there is not enough while the rung before is open: if 2 of 9 have been promoted so
    // far and both have arrived, a third may still follow.
    const bool all_arrived = candidates_known && arrived.size() == candidates.size();
    const bool decided = std::ranges::any_of(
        candidates, [&](const ConfigProgress* config) { return decision_of(decisions, k, config->config); });
    if (!rule.asynchronous) {
      if (!decided) {
        // A synchronous rung is decided in one go or not at all, and no later rung has candidates
        // before that.
        if (!all_arrived) break;
        // With a reduction of 3, 9 arrivals let 3 go on and 10 also let 3; 2 arrivals give 0,
        // raised to 1 so that the sweep never prunes its last configurations.
        const std::size_t going_on = std::max<std::size_t>(1, arrived.size() / rule.reduction);
        for (std::size_t n = 0; n < arrived.size(); ++n) {
          RungDecision decision = arrived[n];
          decision.promoted = n < going_on;
          decisions.push_back(decision);
        }
      }
    } else {
      // The best floor(a / reduction) of those there go on now; once all are
      // there, the rest stop (the best one going on when none did).
      std::size_t going_on = arrived.size() / rule.reduction;
      const bool any_promoted = std::ranges::any_of(
          decisions, [k](const RungDecision& decision) { return decision.rung == k && decision.promoted; });
      // With a reduction of 3 and only 2 candidates the quotient stays 0, so the best goes on once
      // both are there. The check on earlier promotions keeps a later call from letting a second
      // one through.
      if (all_arrived && going_on == 0 && !any_promoted) going_on = 1;
      for (std::size_t n = 0; n < arrived.size(); ++n) {
        // Decided configurations keep their place in the ranking but are not decided again. With a
        // reduction of 3, the best of 3 arrivals goes on; if 3 better ones arrive later, 6 / 3
        // lets the top 2 go on too, making 3 promoted in all.
        if (decision_of(decisions, k, arrived[n].config) != nullptr) continue;
        if (n < going_on) {
          RungDecision decision = arrived[n];
          decision.promoted = true;
          decisions.push_back(decision);
        }
      }
      // No more can arrive, so whoever is still undecided is pruned. Before that, a configuration
      // outside the top share is left open, since more arrivals can raise the share to include it.
      if (all_arrived) {
        for (const RungDecision& rest : arrived) {
          if (decision_of(decisions, k, rest.config) == nullptr) decisions.push_back(rest);
        }
      }
    }
    // Undecided configurations are left out for now; in asynchronous mode a later call may promote
    // them and add them to the next rung.
    std::vector<const ConfigProgress*> going;
    for (const ConfigProgress* config : candidates) {
      const RungDecision* decision = decision_of(decisions, k, config->config);
      if (decision != nullptr && decision->promoted) going.push_back(config);
    }
    candidates = std::move(going);
    // When all have arrived, the steps above have decided each of them, so the next rung's list is
    // final.
    candidates_known = all_arrived;
  }
  return decisions.size() > before;
}

// Returns the first mismatch, or nothing when the decisions agree with the runs. Synchronous
// decisions depend on the figures alone, so they are worked out again from an empty list and
// compared place by place. Asynchronous ones also depend on who had arrived at the time, so only
// their figures are checked.
std::optional<std::string> decisions_disagree(const HalvingRule& rule, const std::vector<ConfigProgress>& progress,
                                              const std::vector<RungDecision>& decisions) {
  // An unknown configuration and one without a figure at that rung both give nothing, and are
  // reported alike.
  auto figure_of = [&progress](const RungDecision& decision) -> std::optional<double> {
    for (const ConfigProgress& config : progress) {
      if (config.config == decision.config) return config.figures[decision.rung];
    }
    return std::nullopt;
  };
  std::vector<RungDecision> expected;
  if (!rule.asynchronous) decide_rungs(rule, progress, expected);
  for (std::size_t n = 0; n < decisions.size(); ++n) {
    const RungDecision& decision = decisions[n];
    // The place in the list serves as the line number, since the file holds one decision per line
    // and blank lines are refused.
    const std::string line = std::to_string(n + 1);
    const auto figure = figure_of(decision);
    if (!figure)
      return line + ": \"config\": its runs have not reached epoch " + std::to_string(rule.rungs[decision.rung]);
    if (*figure != decision.figure) {
      return line + ": \"figure\": the runs' mean " + halving_figure_name(rule) + " at epoch " +
             std::to_string(rule.rungs[decision.rung]) + " is " + number_text(*figure);
    }
    if (rule.asynchronous) continue;
    // Only a surplus is an error. Fewer decisions than expected means that some are due but not
    // taken yet, which the loop lets pass.
    if (n >= expected.size()) return line + ": \"rung\": the rung is not due yet";
    if (expected[n].rung != decision.rung) return line + ": \"rung\": " + std::to_string(expected[n].rung) + " is due";
    if (expected[n].config != decision.config) {
      return line + ": \"config\": configuration " + std::to_string(expected[n].config) + " comes here";
    }
    if (expected[n].promoted != decision.promoted) {
      return line + ": \"decision\": the rule says \"" + (expected[n].promoted ? "promoted" : "pruned") + "\"";
    }
  }
  return std::nullopt;
}

// With rungs at epochs 2, 4 and 8, a configuration with no decision trains to 2, one promoted at
// rung 0 to 4, and one promoted at rung 2 gets nothing, meaning its end. A pruned one gets nothing
// as well, so callers must look at `pruned` to tell the two apart.
std::optional<std::int32_t> next_rung(const HalvingRule& rule, const std::vector<RungDecision>& decisions,
                                      std::uint64_t config, bool& pruned) {
  pruned = false;
  std::size_t next = 0;
  for (const RungDecision& decision : decisions) {
    if (decision.config != config) continue;
    if (!decision.promoted) pruned = true;
    // Taking the highest promoted rung makes the result independent of the order of the list.
    if (decision.promoted) next = std::max(next, decision.rung + 1);
  }
  if (pruned || next >= rule.rungs.size()) return std::nullopt;
  return rule.rungs[next];
}

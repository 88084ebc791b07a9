#pragma once

// Helpers of the sweep tests: a run's files, and its metrics without the
// fields that depend on the clock.
#include <regex>
#include <string>
#include <vector>

#include "support/text.h"

namespace sweep_support {

// The metrics lines without "seconds" and "samples_per_second", which are the
// only fields that differ between two runs of the same command.
inline std::string without_clock(const std::string& metrics) {
  static const std::regex clock(",\"(seconds|samples_per_second)\":[-+0-9.eE]+");
  return std::regex_replace(metrics, clock, "");
}

// The epoch and end lines of a metrics file without the clock fields: what a
// run that was interrupted and resumed shares with one that was not (its
// "run" lines say where it resumed).
inline std::string events_of(const std::string& metrics) {
  std::string events;
  for (const std::string& line : fixtures::lines_of(without_clock(metrics))) {
    if (line.find("\"type\":\"run\"") == std::string::npos) events += line + "\n";
  }
  return events;
}

}  // namespace sweep_support

#pragma once

// Helpers of the sweep tests: a run's files, its metrics without the fields
// that depend on the clock, and waiting for a background process.
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/cpus.h"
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

// The file's bytes, or nothing when it is not there (yet).
inline std::string text_if_any(const std::string& path) {
  return std::filesystem::exists(path) ? fixtures::text_of(path) : std::string();
}

// The "args" of a plan line, for running the command by hand.
inline std::vector<std::string> plan_args(const std::string& line) {
  const std::size_t start = line.find("\"args\":[") + 8;
  std::vector<std::string> args;
  for (std::size_t at = line.find('"', start); at != std::string::npos && at < line.rfind(']');
       at = line.find('"', line.find('"', at + 1) + 1)) {
    args.push_back(line.substr(at + 1, line.find('"', at + 1) - at - 1));
  }
  return args;
}

// Waits up to `seconds` for `done`, looking every 50 ms. The limit is for a
// slow machine under a sanitizer: the wait ends as soon as `done` holds.
inline bool wait_until(const std::function<bool()>& done, int seconds = 600) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The line of `sweep run` without --jobs or --threads when one run is left:
// that run takes every CPU.
inline std::string one_run_layout_line() {
  const int cpus = usable_cpus();
  return "sweep run: 1 run at a time, " + std::to_string(cpus) + (cpus == 1 ? " thread" : " threads") +
         " each (1 run left)\n";
}

}  // namespace sweep_support

#pragma once

// Progress of a long command on standard error: records done, rate and time
// left. On a terminal one line is rewritten about once a second and cleared
// at the end. Otherwise (a log file, a pipe) a plain line every ten seconds,
// the first after ten seconds, so short runs print nothing; --progress asks
// for a plain line every second and a closing one, --quiet for nothing.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

enum class ProgressMode { automatic, plain, quiet };

class Progress {
 public:
  Progress(std::string_view command, ProgressMode mode, std::uint64_t total = 0);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  // `done` records so far; `share` of the whole work done, 0 to 1, when the
  // total of records is not known (a CSV file read so far).
  void update(std::uint64_t done) { update(done, -1.0); }
  void update(std::uint64_t done, double share) {
    if (mode_ == ProgressMode::quiet || ++calls_ % 64 != 0) return;
    report(done, share, false);
  }
  // The end of the work: clears the terminal's line; with --progress, prints
  // the closing line.
  void finish(std::uint64_t done);

 private:
  void report(std::uint64_t done, double share, bool closing);

  std::string command_;
  ProgressMode mode_;
  bool terminal_ = false;
  bool line_shown_ = false;  // a terminal line waits to be cleared
  std::uint64_t total_;
  std::uint64_t calls_ = 0;
  std::chrono::steady_clock::time_point start_, next_;
  std::chrono::seconds every_;
};

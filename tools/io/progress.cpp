/*
 * Prints progress lines at timed intervals. The constructor settles the interval and whether one
 * terminal line is rewritten; update() passes one call in 64 to report(), which prints if the next
 * due time has come. finish() clears a terminal line and, in plain mode, forces a closing report.
 * The destructor clears a line still showing when finish() was not reached.
 */
#include "io/progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

Progress::Progress(std::string_view command, ProgressMode mode, std::uint64_t total)
    : command_(command), mode_(mode), total_(total), start_(std::chrono::steady_clock::now()) {
  terminal_ = mode == ProgressMode::automatic && ::isatty(STDERR_FILENO) == 1;
  // Ten seconds applies only to automatic mode away from a terminal; otherwise the interval is one
  // second.
  every_ = std::chrono::seconds(mode == ProgressMode::automatic && !terminal_ ? 10 : 1);
  next_ = start_ + every_;
}

Progress::~Progress() {
  if (line_shown_) std::fputs("\r\033[K", stderr);
}

namespace {

// "1 h 02 min", "3 min 05 s", "42 s", rounded up.
std::string duration_text(double seconds) {
  // Rounding comes before the choice of units, so 59.2 s becomes 60 and prints as "1 min 00 s"
  // rather than "60 s". 3725 s gives "1 h 02 min", its odd seconds dropped.
  const auto whole = static_cast<unsigned long long>(std::ceil(seconds));
  char text[48];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%llu h %02llu min", whole / 3600, whole / 60 % 60);
  } else if (whole >= 60) {
    std::snprintf(text, sizeof text, "%llu min %02llu s", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu s", whole);
  }
  return text;
}

}  // namespace

void Progress::report(std::uint64_t done, double share, bool closing) {
  const auto now = std::chrono::steady_clock::now();
  if (!closing && now < next_) return;
  // Counted from now rather than from the missed due time, so a long pause is not followed by a
  // burst of lines.
  next_ = now + every_;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // A known total overrides the caller's share; without one, a negative share means unknown and
  // leaves out percentage and time left.
  if (total_ != 0) share = static_cast<double>(done) / static_cast<double>(total_);
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;

  std::string text = "morvane-tool " + command_ + ": " + std::to_string(done);
  if (total_ != 0) text += " of " + std::to_string(total_);
  text += " records";
  char figures[96];
  if (closing) {
    std::snprintf(figures, sizeof figures, " in %.1f s (%.0f records/s)", elapsed, rate);
    text += figures;
  } else {
    if (share >= 0.0) {
      std::snprintf(figures, sizeof figures, " (%.0f%%)", share * 100.0);
      text += figures;
    }
    std::snprintf(figures, sizeof figures, ", %.0f records/s", rate);
    text += figures;
    // Assumes the rest runs at the average speed so far: 30 s for a share of 0.25 gives 30 * 0.75
    // / 0.25 = 90 s. The bounds avoid a division by zero and an estimate at or past the end.
    if (share > 0.0 && share < 1.0) text += ", about " + duration_text(elapsed * (1.0 - share) / share) + " left";
  }
  if (terminal_) {
    // The carriage return goes back to the line's start, and the escape sequence erases what a
    // longer previous line left behind.
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    line_shown_ = true;
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::fflush(stderr);
}

void Progress::finish(std::uint64_t done) {
  if (line_shown_) {
    std::fputs("\r\033[K", stderr);
    line_shown_ = false;
  }
  if (mode_ == ProgressMode::plain) report(done, -1.0, true);
}

#include "base/adaptive_team.h"

#include <algorithm>
#include <cmath>

TeamPace team_pace(int most, int members) {
  TeamPace pace;
  pace.most = std::max(most, 1);
  pace.members = std::clamp(members, 1, pace.most);
  pace.rates.assign(static_cast<std::size_t>(pace.most) + 1, 0.0);
  return pace;
}

int first_members(int most, double idle_cpus, bool delayed) {
  if (idle_cpus < 0.0) return std::max(most, 1);
  if (delayed) return 1;
  return std::clamp(1 + static_cast<int>(std::floor(idle_cpus + 0.25)), 1, std::max(most, 1));
}

int next_members(TeamPace& pace, const TeamWindow& window) {
  if (window.seconds <= 0.0 || window.members < 1 || window.members > pace.most) return pace.members;
  const int now = window.members;
  const double rate = window.work / window.seconds;
  pace.rates[static_cast<std::size_t>(now)] = rate;
  pace.members = now;

  if (pace.grew_from != 0) {
    const int before = pace.grew_from;
    pace.grew_from = 0;
    if (rate <= pace.rates[static_cast<std::size_t>(before)]) {
      pace.backoff = std::min(pace.backoff * 2, TeamPace::MAX_BACKOFF);
      pace.hold = pace.backoff;
      return pace.members = before;
    }
    pace.backoff = 1;
    pace.crowded = TeamPace::CROWDED_WINDOWS - 1;  // growth that pays goes on at once
  }
  // Unless the smaller count is known to run slower than this one does even
  // with its delays (on a machine with more work than CPUs a larger team
  // can get more of them).
  if (window.delayed > 0 && now > 1) {
    const int fewer = std::max(1, now - window.delayed);
    const double known = pace.rates[static_cast<std::size_t>(fewer)];
    if (known == 0.0 || known * 1.1 > rate) return pace.members = fewer;
  }
  int best = now;
  for (int smaller = 1; smaller < now; ++smaller) {
    const double known = pace.rates[static_cast<std::size_t>(smaller)];
    if (known > rate * 1.1 && known > pace.rates[static_cast<std::size_t>(best)]) best = smaller;
  }
  if (best != now) {
    pace.hold = std::max(pace.hold, 1);
    return pace.members = best;
  }
  // A larger count known to run faster is tried at once, hold or not.
  int trial = now;
  for (int larger = now + 1; trial == now && larger <= pace.most; ++larger) {
    if (pace.rates[static_cast<std::size_t>(larger)] > rate * 1.1) trial = larger;
  }
  if (trial == now) {
    if (pace.hold > 0) {
      --pace.hold;
      return pace.members;
    }
    if (now == pace.most) return pace.members;
    // A member that waited for its CPU says that no CPU is free for more,
    // whatever stood idle meanwhile (other work that comes and goes).
    if (window.delayed > 0) {
      pace.crowded = 0;
      return pace.members;
    }
    // Our own members keep their CPUs busy: idle ones are free for more.
    // With none idle, one more member now and then: where other work runs
    // at a lower priority, more members get CPUs without waiting for them.
    const int idle = window.idle_cpus < 0.0 ? -1 : static_cast<int>(std::floor(window.idle_cpus + 0.25));
    if (idle >= 1) {
      trial = std::min(pace.most, now + idle);
    } else {
      if (idle == 0 && ++pace.crowded < TeamPace::CROWDED_WINDOWS) return pace.members;
      trial = now + 1;
    }
  }
  pace.crowded = 0;
  pace.grew_from = now;
  return pace.members = trial;
}

TeamGovernor::TeamGovernor(int most) : pace_(team_pace(most, most)) {}

void TeamGovernor::set_adapting(bool on) {
  adapting_ = on;
  if (!looked_ && !open_) pace_.members = on ? 1 : pace_.most;
}

void TeamGovernor::force(int members) {
  pace_.members = std::clamp(members, 1, pace_.most);
  pace_.grew_from = 0;
  looked_ = true;
  open_ = false;  // the window of the old count says nothing of the new one
}

bool TeamGovernor::count(double work) {
  if (!adapting_ || !open_) return false;
  work_ += work;
  const std::chrono::steady_clock::duration elapsed = std::chrono::steady_clock::now() - started_;
  if (elapsed >= length_) return true;
  // A trial at less than half the rate it has to beat is over early: its
  // members wait for each other, and every step of it costs.
  return floor_rate_ > 0.0 && elapsed >= EARLY && work_ < floor_rate_ * std::chrono::duration<double>(elapsed).count();
}

int TeamGovernor::close(const ThreadTeam& team) {
  if (!open_) return pace_.members;
  open_ = false;
  if (settling_) {
    settling_ = false;
    length_ = SHORT_WINDOW;
    return pace_.members;
  }
  TeamWindow window;
  window.members = pace_.members;
  window.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  window.work = work_;
  const double limit = DELAYED_SHARE * window.seconds * 1e9;
  for (int m = 0; m < pace_.members && m < static_cast<int>(waits_.size()); ++m) {
    const std::int64_t from = waits_[static_cast<std::size_t>(m)];
    const std::int64_t to = thread_wait_ns(team.thread_id(first_member_ + m));
    if (from >= 0 && to >= from && static_cast<double>(to - from) > limit) ++window.delayed;
  }
  window.idle_cpus = idle_cpus(ticks_, cpu_ticks());
  // The look's rate, of one member warming its caches, says little of one
  // member's; its idle CPUs say how many more would find one free.
  if (!looked_) {
    looked_ = true;
    pace_.members = first_members(pace_.most, window.idle_cpus, window.delayed > 0);
  } else {
    next_members(pace_, window);
  }
  settling_ = pace_.members > window.members;
  length_ = settling_ ? SETTLE : WINDOW;
  return pace_.members;
}

void TeamGovernor::open(const ThreadTeam& team) {
  if (!adapting_) return;
  waits_.resize(static_cast<std::size_t>(pace_.members));
  for (int m = 0; m < pace_.members; ++m)
    waits_[static_cast<std::size_t>(m)] = thread_wait_ns(team.thread_id(first_member_ + m));
  ticks_ = cpu_ticks();
  work_ = 0.0;
  floor_rate_ = pace_.grew_from != 0 && !settling_ ? 0.5 * pace_.rates[static_cast<std::size_t>(pace_.grew_from)] : 0.0;
  started_ = std::chrono::steady_clock::now();
  open_ = true;
}

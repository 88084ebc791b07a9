#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/cpus.h"
#include "base/thread_team.h"

// How many members of a team compute: chosen between pieces of work (steps,
// rounds of records) from how the last stretch of them went, so that a team
// whose members wait for one the scheduler has put off its CPU gets
// smaller, and grows back once CPUs stand idle again. What a team computes
// never depends on how many of its members take part; only how fast.

// One stretch of work, as measured.
struct TeamWindow {
  int members = 1;          // members that computed through it
  double seconds = 0.0;     // wall-clock time
  double work = 0.0;        // steps or records done
  int delayed = 0;          // of those members, the ones that waited for a CPU more than DELAYED_SHARE of it
  double idle_cpus = -1.0;  // CPUs idle meanwhile, machine-wide, among those the process may use; -1 unknown
};

// A member that spends this share of a window ready to run but without a
// CPU shares its core with other work: a team in lock step then runs at the
// pace of its time slices.
inline constexpr double DELAYED_SHARE = 0.1;

// The choice and what it remembers.
struct TeamPace {
  int most = 1;               // the team's size
  int members = 1;            // computing now
  std::vector<double> rates;  // work per second last measured with each member count (0: never)
  int grew_from = 0;          // the last window tried more members than this many; 0: no trial
  int hold = 0;               // windows to let pass before the next trial
  int backoff = 1;            // the hold after a trial that did not pay, doubling to MAX_BACKOFF
  int crowded = 0;            // windows in a row with no CPU idle and no trial
  static constexpr int MAX_BACKOFF = 64;
  // With no CPU idle, the windows to let pass before a trial of one more
  // member: there a larger team gets more CPU time only where the other work
  // gives way (a lower priority), and a trial that does not pay costs its
  // window at the pace of a team whose members wait for each other.
  static constexpr int CROWDED_WINDOWS = 16;
};

TeamPace team_pace(int most, int members);

// The members to start with, from a first look with one member computing:
// that one and as many more as there were CPUs idle meanwhile (rounded down
// unless within a quarter of the next), or only that one when it waited for
// a CPU itself (`delayed`). With the idle time unknown, the whole team.
int first_members(int most, double idle_cpus, bool delayed);

// The members for the next window:
//   - after a trial of more members, back to the count before unless the
//     trial ran faster (and hold off trying again for longer each time);
//   - fewer by the members that were delayed, unless that smaller count is
//     known to run more than 10% slower than this window did;
//   - the count with the best rate known among the smaller ones when it ran
//     more than 10% faster than this one;
//   - a trial of the smallest larger count that ran more than 10% faster
//     when last measured;
//   - otherwise, with members to spare, no hold and no member delayed, a
//     trial: of as many more as there are idle CPUs; with none idle, of one
//     more after CROWDED_WINDOWS such windows in a row (at once after a
//     trial that paid); with the idle time unknown, of one more.
int next_members(TeamPace& pace, const TeamWindow& window);

// The measuring side, for the thread that drives the team. A team that
// adapts starts with one member computing for a first look of LOOK, which
// counts the CPUs idle meanwhile and so chooses the members to start with
// (first_members()): on a busy machine the team starts at the free CPUs'
// count rather than shrinking to it. Then windows of about WINDOW of work,
// each ended by next_members(). After every growth (the look's included)
// the members just woken first get SETTLE to find their CPUs, which counts
// for nothing, and then a window of SHORT_WINDOW, so that a wrong choice
// costs little; a trial running at less than half the rate it has to beat
// ends after EARLY. Each window reads each computing member's run-queue delay
// from the system and the CPUs idle meanwhile at its two ends: no sleep and
// no thread of its own.
class TeamGovernor {
 public:
  static constexpr std::chrono::milliseconds LOOK{30};
  static constexpr std::chrono::milliseconds SETTLE{10};
  static constexpr std::chrono::milliseconds EARLY{5};
  static constexpr std::chrono::milliseconds SHORT_WINDOW{30};
  static constexpr std::chrono::milliseconds WINDOW{100};

  // A team of `most` members, all of them computing while it does not adapt.
  explicit TeamGovernor(int most);

  int members() const { return pace_.members; }
  bool adapting() const { return adapting_; }
  bool is_open() const { return open_; }
  // Off, the count stays where it is (or where force() puts it). On before
  // the first window, the team begins with the look: one member computing.
  void set_adapting(bool on);
  // Sets the count from the next piece of work on, and ends the look: for
  // tests, which show that a team gives the same bits after it shrinks and
  // grows.
  void force(int members);

  // Work done since the last call; true once the window is over, when
  // close() should follow.
  bool count(double work);
  // Ends the window and returns the member count for the next one; the
  // caller resizes the team, then opens the next window.
  int close(const ThreadTeam& team);
  // Starts a window with members() of `team` computing.
  void open(const ThreadTeam& team);
  // The team's member that computes as the first one: 1 for a ForwardTeam
  // with read-ahead, whose member 0 reads.
  void set_first_member(int member) { first_member_ = member; }

 private:
  TeamPace pace_;
  bool adapting_ = true;
  bool open_ = false;
  bool looked_ = false;    // past the first look
  bool settling_ = false;  // members just woken find their CPUs: the window counts for nothing
  std::chrono::milliseconds length_ = LOOK;
  std::chrono::steady_clock::time_point started_{};
  double work_ = 0.0;
  double floor_rate_ = 0.0;  // a trial's window ends at EARLY when below this rate; 0: not a trial
  CpuTicks ticks_;
  std::vector<std::int64_t> waits_;  // each computing member's run-queue delay when the window began
  int first_member_ = 0;
};

// What a team's size is chosen from and how: the quota and CPU-time figures
// as the system writes them, and the choice of members window by window on
// a machine that gets busy and then quiet again.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "base/adaptive_team.h"
#include "base/cpus.h"

namespace {

TEST(QuotaCpus, ReadsCgroupLinesRoundingUp) {
  struct Case {
    std::string_view line;
    int cpus;
  };
  const Case cases[] = {{"max 100000\n", 0},
                        {"150000 100000\n", 2},
                        {"100000 100000", 1},
                        {"50000 100000", 1},
                        {"-1 100000", 0},
                        {"800000 100000", 8},
                        {"", 0},
                        {"abc 100000", 0},
                        {"100000 0", 0},
                        {"100000", 0},
                        {"1 2 3", 0},
                        {"0 100000", 0},
                        {"99999999999 1", 256}};
  for (const Case& c : cases) EXPECT_EQ(quota_cpus_from(c.line), c.cpus) << '"' << c.line << '"';
}

// The per-CPU lines of the CPUs the process may run on count, the summary
// line and the others do not; iowait counts as idle, steal as busy.
TEST(CpuTicks, SumsThePerCpuLinesOfTheCpusAllowed) {
  constexpr std::string_view STAT =
      "cpu  100 0 100 800 0 0 0 0 0 0\n"
      "cpu0 10 0 10 70 10 0 0 0 0 0\n"
      "cpu1 50 0 0 40 0 0 0 10 0 0\n"
      "cpu2 0 0 0 100 0 0 0 0 0 0\n"
      "intr 12345 0 0\n"
      "ctxt 999\n";
  const CpuTicks all = cpu_ticks_from(STAT, [](int) { return true; });
  EXPECT_EQ(all.cpus, 3);
  EXPECT_EQ(all.idle, 80u + 40u + 100u);
  EXPECT_EQ(all.total, 100u + 100u + 100u);
  const CpuTicks two = cpu_ticks_from(STAT, [](int cpu) { return cpu != 1; });
  EXPECT_EQ(two.cpus, 2);
  EXPECT_EQ(two.idle, 180u);

  // Between two readings: one CPU's worth idle out of three.
  const CpuTicks later{all.idle + 100, all.total + 300, 3};
  EXPECT_DOUBLE_EQ(idle_cpus(all, later), 1.0);
  EXPECT_EQ(idle_cpus(all, all), -1.0);    // no time passed
  EXPECT_EQ(idle_cpus(two, later), -1.0);  // other CPUs counted
  const CpuTicks here = cpu_ticks();       // this machine's own figures
  EXPECT_EQ(here.cpus, available_cpus());
  EXPECT_GT(here.total, here.idle);
}

TEST(ThreadWait, ReadsThisThreadsRunQueueDelayWhereTheSystemKeepsIt) {
  const std::int64_t waited = thread_wait_ns(current_thread_id());
  EXPECT_GE(waited, -1);
  EXPECT_EQ(thread_wait_ns(-5), -1);
}

TeamWindow window(int members, double rate, int delayed, double idle) {
  return {.members = members, .seconds = 0.1, .work = rate * 0.1, .delayed = delayed, .idle_cpus = idle};
}

// One rule at a time, each from a pace set up for it.
TEST(NextMembers, EachRuleFromItsOwnPace) {
  {  // delayed members sit out, never the last one
    TeamPace pace = team_pace(8, 8);
    EXPECT_EQ(next_members(pace, window(8, 1000, 3, 0)), 5);
    EXPECT_EQ(next_members(pace, window(5, 1000, 9, 0)), 1);
  }
  {  // a trial that did not pay goes back, and the next one waits longer each time
    TeamPace pace = team_pace(8, 4);
    EXPECT_EQ(next_members(pace, window(4, 1000, 0, 2.0)), 6);  // two idle CPUs: a trial of two more
    EXPECT_EQ(next_members(pace, window(6, 900, 0, 0)), 4);
    EXPECT_EQ(pace.hold, 2);
    EXPECT_EQ(next_members(pace, window(4, 1000, 0, 2.0)), 4);
    EXPECT_EQ(next_members(pace, window(4, 1000, 0, 2.0)), 4);
    EXPECT_EQ(next_members(pace, window(4, 1000, 0, 2.0)), 6);
    EXPECT_EQ(next_members(pace, window(6, 990, 0, 0)), 4);
    EXPECT_EQ(pace.hold, 4);
  }
  {  // a trial that paid stays, and the next trial needs no wait
    TeamPace pace = team_pace(8, 4);
    EXPECT_EQ(next_members(pace, window(4, 1000, 0, 1.8)), 6);
    EXPECT_EQ(next_members(pace, window(6, 1400, 0, 1.0)), 7);
    EXPECT_EQ(next_members(pace, window(7, 1500, 0, 3.0)), 8);  // no more than the team
    EXPECT_EQ(next_members(pace, window(8, 1600, 0, 3.0)), 8);
  }
  {  // no CPU idle (or only part of one): a larger count known faster, else,
     // after several such windows in a row, one more
    TeamPace pace = team_pace(8, 3);
    pace.rates[6] = 1200;
    EXPECT_EQ(next_members(pace, window(3, 1000, 0, 0.6)), 6);
    EXPECT_EQ(next_members(pace, window(6, 1250, 0, 0.0)), 7);  // it paid: one more at once,
    EXPECT_EQ(next_members(pace, window(7, 1200, 1, 0.0)), 6);  // which did not
    EXPECT_EQ(pace.hold, 2);
    for (int n = 0; n < 2 + TeamPace::CROWDED_WINDOWS - 1; ++n)
      EXPECT_EQ(next_members(pace, window(6, 1250, 0, 0.0)), 6);
    EXPECT_EQ(next_members(pace, window(6, 1250, 0, 0.0)), 7);
    pace = team_pace(8, 3);
    pace.rates[5] = 1200;
    pace.hold = 8;  // a count known faster does not wait for the hold
    EXPECT_EQ(next_members(pace, window(3, 1000, 0, 0.0)), 5);
    EXPECT_EQ(pace.hold, 8);
  }
  {  // delays count for nothing when the smaller count is known to be slower still
    TeamPace pace = team_pace(8, 8);
    pace.rates[2] = 1000;
    EXPECT_EQ(next_members(pace, window(8, 2000, 6, 0)), 8);
    EXPECT_EQ(next_members(pace, window(8, 1050, 6, 0)), 2);
  }
  {  // a smaller count known to run more than 10% faster comes back
    TeamPace pace = team_pace(8, 8);
    pace.rates[1] = 500;
    pace.rates[4] = 1300;
    EXPECT_EQ(next_members(pace, window(8, 1150, 0, 0)), 4);
    pace = team_pace(8, 8);
    pace.rates[4] = 1200;
    EXPECT_EQ(next_members(pace, window(8, 1150, 0, 0)), 8);  // within 10%: stays
  }
  {  // a member that waited for its CPU: no trial, however many CPUs stood idle
    TeamPace pace = team_pace(8, 1);
    EXPECT_EQ(next_members(pace, window(1, 300, 1, 3.0)), 1);
    EXPECT_EQ(next_members(pace, window(1, 300, 0, 3.0)), 4);
  }
  {  // unknown idle time: a trial of one more; a window of no time changes nothing
    TeamPace pace = team_pace(4, 2);
    EXPECT_EQ(next_members(pace, window(2, 1000, 0, -1.0)), 3);
    EXPECT_EQ(next_members(pace, TeamWindow{.members = 3}), 3);
  }
}

// The look: the one member computing and as many more as CPUs stood idle.
TEST(FirstMembers, OneMemberAndTheIdleCpus) {
  struct Case {
    int most;
    double idle;
    bool delayed;
    int members;
  };
  const Case cases[] = {{15, 14.1, false, 15}, {15, 13.6, false, 14}, {15, 13.8, false, 15}, {15, 7.2, false, 8},
                        {15, 0.3, false, 1},   {15, 0.0, false, 1},   {15, 20.0, false, 15}, {15, 9.0, true, 1},
                        {15, -1.0, false, 15}, {1, 5.0, false, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(first_members(c.most, c.idle, c.delayed), c.members) << c.most << " " << c.idle << " " << c.delayed;
}

// A run of windows on an 8-CPU machine where six CPUs get busy and then
// free again: the team shrinks to the members whose CPUs stay free, tries
// one more only now and then while nothing is idle, and grows back once the
// CPUs are idle again.
TEST(NextMembers, ShrinksOnABusyMachineAndGrowsBackWhenItQuietens) {
  TeamPace pace = team_pace(8, 8);
  int members = 8;
  const auto run = [&](double rate, int delayed, double idle) {
    members = next_members(pace, window(members, rate, delayed, idle));
    return members;
  };
  EXPECT_EQ(run(5000, 0, 0.0), 8);
  EXPECT_EQ(run(400, 6, 0.0), 2);  // six others started
  for (int window = 1; window < TeamPace::CROWDED_WINDOWS; ++window) EXPECT_EQ(run(1800, 0, 0.0), 2);
  EXPECT_EQ(run(1800, 0, 0.0), 3);  // a trial of one more,
  EXPECT_EQ(run(1700, 1, 0.0), 2);  // which did not pay: held, then as many crowded windows again
  for (int window = 0; window < 2 + TeamPace::CROWDED_WINDOWS - 1; ++window) EXPECT_EQ(run(1800, 0, 0.0), 2);
  EXPECT_EQ(run(1800, 0, 0.0), 3);  // the next trial
  EXPECT_EQ(run(1750, 1, 0.0), 2);  // did not pay either: held twice as long
  for (int window = 0; window < 4; ++window) EXPECT_EQ(run(1800, 0, 1.0), 2);
  EXPECT_EQ(run(1800, 0, 1.0), 3);  // one CPU free: a trial of one more at once,
  EXPECT_EQ(run(2600, 0, 0.0), 4);  // which paid, so growth goes on
  EXPECT_EQ(run(2500, 1, 0.0), 3);  // until it does not
  for (int window = 0; window < 2; ++window) EXPECT_EQ(run(2600, 0, 5.0), 3);  // held
  EXPECT_EQ(run(2600, 0, 5.0), 8);                                             // the others ended: all of them
  EXPECT_EQ(run(5100, 0, 0.0), 8);                                             // and it paid
}

}  // namespace

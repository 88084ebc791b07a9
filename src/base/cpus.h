#pragma once

#include <cstdint>
#include <string_view>

// The most threads a run or a command asks for: a team larger than this
// gains nothing on any machine this runs on.
inline constexpr int MAX_THREADS = 256;

// The CPUs this process may run on, 1 when the system will not say.
int available_cpus();

// The CPUs the process's control group may use at once by its quota
// (cpu.max, or cpu.cfs_quota_us over cpu.cfs_period_us), rounded up, the
// smallest along the group's ancestors: 0 when no quota applies or none can
// be read.
int quota_cpus();

// What a team may keep busy at once: the CPUs the process may run on, no
// more than its quota grants, at most MAX_THREADS. "auto" asks for this many
// threads; how many of them compute is the team's own choice as it runs
// (adaptive_team.h).
int usable_cpus();

// The CPUs a quota line grants: "max 100000" none (0), "150000 100000" two.
// Also for a cgroup-v1 pair written as one line, "<quota> <period>", where a
// quota of -1 means none. 0 for anything unreadable.
int quota_cpus_from(std::string_view quota_and_period);

// Idle and total time, in the system's ticks, summed over the CPUs this
// process may run on, from /proc/stat.
struct CpuTicks {
  std::uint64_t idle = 0;  // idle and waiting for input/output
  std::uint64_t total = 0;
  int cpus = 0;  // the CPUs counted
};
CpuTicks cpu_ticks();
// The same from the text of /proc/stat; `may_run(cpu)` says which per-CPU
// lines count.
template <class MayRun>
CpuTicks cpu_ticks_from(std::string_view stat, MayRun may_run);

// The CPUs that stood idle between two readings, as a number of whole CPUs'
// worth of time (0.5 is half a CPU); -1 when nothing was counted between them.
double idle_cpus(const CpuTicks& before, const CpuTicks& after);

// The calling thread's id, for thread_wait_ns().
int current_thread_id();

// How long thread `thread_id` of this process has waited, in all, ready to
// run but without a CPU (the scheduler's run-queue delay), in nanoseconds;
// -1 when the system does not keep the figure.
std::int64_t thread_wait_ns(int thread_id);

// ---------------------------------------------------------------------------

namespace cpus_detail {
bool next_number(std::string_view& text, std::uint64_t& value);
}

template <class MayRun>
CpuTicks cpu_ticks_from(std::string_view stat, MayRun may_run) {
  CpuTicks ticks;
  while (!stat.empty()) {
    const std::size_t end = stat.find('\n');
    std::string_view line = stat.substr(0, end);
    stat = end == std::string_view::npos ? std::string_view{} : stat.substr(end + 1);
    // "cpuN user nice system idle iowait irq softirq steal ...": the per-CPU
    // lines only (the first line, "cpu ", sums them all).
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    line.remove_prefix(3);
    std::uint64_t cpu = 0;
    if (!cpus_detail::next_number(line, cpu) || !may_run(static_cast<int>(cpu))) continue;
    std::uint64_t fields[8] = {};
    int read = 0;
    while (read < 8 && cpus_detail::next_number(line, fields[read])) ++read;
    if (read < 5) continue;
    // Steal time is time this CPU ran something else: busy, as far as a
    // team is concerned.
    for (int f = 0; f < read; ++f) ticks.total += fields[f];
    ticks.idle += fields[3] + fields[4];
    ++ticks.cpus;
  }
  return ticks;
}

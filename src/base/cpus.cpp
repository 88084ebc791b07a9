#include "base/cpus.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// The whole of a small file under /proc or /sys; empty when it cannot be read.
std::string read_small_file(const char* path) {
  std::string text;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
  std::fclose(file);
  return text;
}

bool read_affinity(cpu_set_t& set) {
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0;
}

// The smallest quota along `group` and its ancestors under `root`, each
// group's quota read by `quota_of`; 0 when none has one.
template <class QuotaOf>
int smallest_quota(const std::string& root, std::string group, QuotaOf quota_of) {
  int smallest = 0;
  for (;;) {
    const int cpus = quota_of(root + group);
    if (cpus > 0 && (smallest == 0 || cpus < smallest)) smallest = cpus;
    if (group.empty() || group == "/") return smallest;
    const std::size_t slash = group.find_last_of('/');
    group = slash == std::string::npos || slash == 0 ? std::string{} : group.substr(0, slash);
  }
}

int quota_v2(const std::string& folder) { return quota_cpus_from(read_small_file((folder + "/cpu.max").c_str())); }

int quota_v1(const std::string& folder) {
  std::string pair = read_small_file((folder + "/cpu.cfs_quota_us").c_str());
  const std::string period = read_small_file((folder + "/cpu.cfs_period_us").c_str());
  if (pair.empty() || period.empty()) return 0;
  pair.erase(pair.find_last_not_of(" \n") + 1);
  return quota_cpus_from(pair + " " + period);
}

}  // namespace

namespace cpus_detail {

// Skips blanks, then reads one unsigned decimal number.
bool next_number(std::string_view& text, std::uint64_t& value) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at == text.size() || text[at] < '0' || text[at] > '9') return false;
  value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) value = value * 10 + (text[at] - '0');
  text.remove_prefix(at);
  return true;
}

}  // namespace cpus_detail

int available_cpus() {
  cpu_set_t set;
  if (!read_affinity(set)) return 1;
  const int count = CPU_COUNT(&set);
  return count < 1 ? 1 : count;
}

int quota_cpus_from(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  if (line.starts_with("max") || line.starts_with("-1")) return 0;
  std::uint64_t quota = 0, period = 0;
  if (!cpus_detail::next_number(line, quota) || !cpus_detail::next_number(line, period)) return 0;
  if (!line.empty() || quota == 0 || period == 0) return 0;
  const std::uint64_t cpus = (quota + period - 1) / period;
  return cpus > static_cast<std::uint64_t>(MAX_THREADS) ? MAX_THREADS : static_cast<int>(cpus);
}

// /proc/self/cgroup names the process's group: "0::<path>" under cgroup v2,
// "<n>:<controllers>:<path>" under v1, where the controllers that hold the
// quota include "cpu". Inside a container the path may not exist as named
// under the mount point; the walk up to the root still reads the mount's own.
int quota_cpus() {
  const std::string groups = read_small_file("/proc/self/cgroup");
  int smallest = 0;
  std::size_t from = 0;
  while (from < groups.size()) {
    std::size_t end = groups.find('\n', from);
    if (end == std::string::npos) end = groups.size();
    const std::string line = groups.substr(from, end - from);
    from = end + 1;
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    int cpus = 0;
    if (controllers.empty()) {
      cpus = smallest_quota("/sys/fs/cgroup", path, quota_v2);
    } else {
      std::size_t at = 0;
      bool has_cpu = false;
      while (at <= controllers.size()) {
        std::size_t comma = controllers.find(',', at);
        if (comma == std::string::npos) comma = controllers.size();
        has_cpu = has_cpu || controllers.compare(at, comma - at, "cpu") == 0;
        at = comma + 1;
      }
      if (has_cpu) cpus = smallest_quota("/sys/fs/cgroup/" + controllers, path, quota_v1);
      if (has_cpu && cpus == 0) cpus = smallest_quota("/sys/fs/cgroup/cpu", path, quota_v1);
    }
    if (cpus > 0 && (smallest == 0 || cpus < smallest)) smallest = cpus;
  }
  return smallest;
}

int usable_cpus() {
  int cpus = available_cpus();
  const int quota = quota_cpus();
  if (quota > 0) cpus = std::min(cpus, quota);
  return std::min(cpus, MAX_THREADS);
}

CpuTicks cpu_ticks() {
  cpu_set_t set;
  const bool known = read_affinity(set);
  return cpu_ticks_from(read_small_file("/proc/stat"),
                        [&](int cpu) { return !known || (cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set)); });
}

double idle_cpus(const CpuTicks& before, const CpuTicks& after) {
  if (after.cpus == 0 || after.cpus != before.cpus || after.total <= before.total || after.idle < before.idle) {
    return -1.0;
  }
  const double idle = static_cast<double>(after.idle - before.idle);
  const double total = static_cast<double>(after.total - before.total);
  return idle / total * after.cpus;
}

int current_thread_id() { return static_cast<int>(::syscall(SYS_gettid)); }

// /proc/self/task/<id>/schedstat: time on a CPU, time waiting for one, and
// time slices, the first two in nanoseconds.
std::int64_t thread_wait_ns(int thread_id) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", thread_id);
  std::string_view text;
  const std::string contents = read_small_file(path);
  text = contents;
  std::uint64_t ran = 0, waited = 0;
  if (!cpus_detail::next_number(text, ran) || !cpus_detail::next_number(text, waited)) return -1;
  return static_cast<std::int64_t>(waited);
}

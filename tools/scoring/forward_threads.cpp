#include "scoring/forward_threads.h"

#include <cstdlib>
#include <string>

#include "base/thread_count.h"

int threads_option(std::string_view command, const ParsedArgs& parsed, bool& ok) {
  const auto text = parsed.value("--threads");
  if (!text) {
    // As the trainer reads it: a whole number from 1 to MAX_THREADS, or auto.
    const char* variable = std::getenv("MORVANE_THREADS");
    if (variable == nullptr) return available_cpus();
    const int count = thread_count_from(variable);
    if (count > 0) return count;
    if (ok) {
      usage_error(command, "MORVANE_THREADS needs a whole number from 1 to " + std::to_string(MAX_THREADS) +
                               ", or auto, not '" + variable + "'");
    }
    ok = false;
    return 1;
  }
  if (!ok) return 1;
  const auto value = to_count(*text);
  if (!value || *value < 1 || *value > static_cast<std::uint64_t>(MAX_THREADS)) {
    usage_error(command, "--threads needs a whole number from 1 to " + std::to_string(MAX_THREADS) + ", not '" +
                             std::string(*text) + "'");
    ok = false;
    return 1;
  }
  return static_cast<int>(*value);
}

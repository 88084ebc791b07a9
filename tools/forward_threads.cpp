/*
 * Turns the --threads option into a thread count; when ok is already false, a given value is not
 * examined and 1 is returned without another message.
 */
#include "forward_threads.h"

#include <algorithm>
#include <string>

int threads_option(std::string_view command, const ParsedArgs& parsed, bool& ok) {
  const auto text = parsed.value("--threads");
  if (!text) return available_cpus();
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

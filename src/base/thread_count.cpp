/*
 * Turns thread-count text into a number from 1 to MAX_THREADS, with 0 marking bad text once the
 * optional is dropped.
 */
#include "base/thread_count.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* VARIABLE = "MORVANE_THREADS";

}  // namespace

int auto_thread_count() { return usable_cpus(); }

std::optional<int> parse_thread_count(std::string_view text) {
  if (text == "auto") return auto_thread_count();
  if (text.empty()) return std::nullopt;
  int count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + (c - '0');
    // Tested after each digit, so count never passes 2569 and cannot overflow, however long the
    // text; "0008" still gives 8.
    if (count > MAX_THREADS) return std::nullopt;
  }
  if (count == 0) return std::nullopt;  // "0", "00", ...
  return count;
}

int thread_count_from(const char* value) {
  if (value == nullptr) return 1;
  return parse_thread_count(value).value_or(0);
}

int thread_count_from_environment() {
  const char* value = std::getenv(VARIABLE);
  const int count = thread_count_from(value);
  // An unset variable gives 1, so value is not null here.
  if (count == 0) {
    std::fprintf(stderr, "Invalid %s value '%s': expected a whole number from 1 to %d, or auto.\n", VARIABLE, value,
                 MAX_THREADS);
  }
  return count;
}

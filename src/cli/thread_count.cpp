/*
 * Turns the text of one environment variable into a thread count, keeping 0 as the single failure
 * value. The parser rejects bad text silently and the environment wrapper adds the message, so a
 * caller only has to test for 0.
 */
#include "cli/thread_count.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* VARIABLE = "MORVANE_THREADS";

}  // namespace

int thread_count_from(const char* value) {
  if (value == nullptr) return 1;
  if (std::strcmp(value, "auto") == 0) {
    return usable_cpus();
  }
  if (*value == '\0') return 0;
  int count = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    count = count * 10 + (*p - '0');
    // Tested after each digit, so count is at most MAX_THREADS before the next multiplication and
    // a long digit string is refused early.
    if (count > MAX_THREADS) return 0;
  }
  return count;  // 0 for "0", "00", ...
}

int thread_count_from_environment() {
  const char* value = std::getenv(VARIABLE);
  const int count = thread_count_from(value);
  // value is not null here, since an unset variable gives 1.
  if (count == 0) {
    std::fprintf(stderr, "Invalid %s value '%s': expected a whole number from 1 to %d, or auto.\n", VARIABLE, value,
                 MAX_THREADS);
  }
  return count;
}

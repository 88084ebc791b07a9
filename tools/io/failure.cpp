/*
 * Formats the lines that go to standard error when a command fails and returns the exit code to
 * pass on, so a caller can report and return in one statement.
 */
#include "io/failure.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "exit_codes.h"

int report_failure(std::string_view command, const char* format, ...) {
  // A string_view need not end in a null byte, so its length goes along as the precision of %.*s.
  std::fprintf(stderr, "morvane-tool %.*s: ", static_cast<int>(command.size()), command.data());
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  return EXIT_FAILURE_RUNTIME;
}

int refusal(std::string_view command, const std::string& message) {
  std::fprintf(stderr, "morvane-tool %.*s: %s\n", static_cast<int>(command.size()), command.data(), message.c_str());
  return EXIT_USAGE;
}

int usage_error(std::string_view command, const std::string& message) {
  std::fprintf(stderr, "morvane-tool %.*s: %s\n", static_cast<int>(command.size()), command.data(), message.c_str());
  std::fprintf(stderr, "Try 'morvane-tool %.*s --help'.\n", static_cast<int>(command.size()), command.data());
  return EXIT_USAGE;
}

#include "io/failure.h"

#include <cstdarg>
#include <cstdio>

#include "commands/args.h"

int report_failure(std::string_view command, const char* format, ...) {
  std::fprintf(stderr, "morvane-tool %.*s: ", static_cast<int>(command.size()), command.data());
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  return EXIT_FAILURE_RUNTIME;
}

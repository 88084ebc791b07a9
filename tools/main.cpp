// morvane-tool: makes, converts, inspects and evaluates the trainer's files.
// main only picks the subcommand; each one lives in its own file.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <span>
#include <string_view>

#include "base/version.h"
#include "commands.h"
#include "data/dataset.h"
#include "exit_codes.h"
#include "model/model_file.h"

namespace {

void print_help(std::FILE* stream) {
  std::fprintf(stream, "Usage: morvane-tool COMMAND [options]\n\nCommands:\n");
  int width = 0;
  for (const Subcommand& command : SUBCOMMANDS) width = std::max(width, static_cast<int>(command.name.size()));
  for (const Subcommand& command : SUBCOMMANDS) {
    std::fprintf(stream, "  %-*.*s %.*s\n", width, static_cast<int>(command.name.size()), command.name.data(),
                 static_cast<int>(command.summary.size()), command.summary.data());
  }
  std::fprintf(stream,
               "\n'morvane-tool COMMAND --help' describes a command; 'morvane-tool --version'\n"
               "names this build. Options take their value as '--opt value' or '--opt=value'.\n\n"
               "Exit codes: 0 success, 1 unusable input or failed output, 2 unusable command line,\n"
               "3 interrupted or left unfinished (train, sweep run, sweep report); each\n"
               "command's help names the codes it ends in.\n");
}

}  // namespace

// Help and version are recognised only as the first argument; in 'train --help' the option is
// handed on to run_train.
int main(int argc, char** argv) {
  // Under a file-size limit a write past it fails with EFBIG and takes the
  // command's failure path (the reason, exit 1, the temporary file removed)
  // instead of SIGXFSZ killing the process with a part-written file.
  std::signal(SIGXFSZ, SIG_IGN);
  // No command at all is a usage error, so the help goes to standard error here, but to standard
  // output when it was asked for.
  if (argc < 2) {
    print_help(stderr);
    return EXIT_USAGE;
  }
  const std::string_view name(argv[1]);
  if (name == "--help" || name == "-h" || name == "help") {
    print_help(stdout);
    return EXIT_OK;
  }
  if (name == "--version" || name == "-V") {
    std::printf("morvane-tool %s (training-data files version %u, model files version %u)\n", MORVANE_VERSION,
                static_cast<unsigned>(DATASET_VERSION), static_cast<unsigned>(MODEL_FILE_VERSION));
    return EXIT_OK;
  }
  for (const Subcommand& command : SUBCOMMANDS) {
    // With argc == 2 the span is empty; the check of argc above keeps the subtraction from going
    // below zero.
    if (command.name == name) return command.run(std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
  }
  std::fprintf(stderr, "morvane-tool: unknown command '%s'\nTry 'morvane-tool --help'.\n", argv[1]);
  return EXIT_USAGE;
}

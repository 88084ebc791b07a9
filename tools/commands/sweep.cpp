// sweep: many training runs from one plan, on this machine or as a Slurm job
// array, and a leaderboard of their results. This file only picks the verb.
#include <cstdio>
#include <string_view>

#include "commands.h"
#include "commands/args.h"
#include "commands/sweep_commands.h"

namespace {

// Looks up the first argument after `sweep` in a table that pairs each verb with its function and
// a summary, and hands the remaining arguments to that function, whose result becomes the exit
// code. The help text is printed from the same table, so a verb added there is both run and
// listed. A missing or unknown verb ends in EXIT_USAGE.
struct Verb {
  std::string_view name;
  int (*run)(std::span<char* const> args);
  std::string_view summary;
};

constexpr Verb VERBS[] = {
    {"plan", run_sweep_plan, "write DIR/plan.jsonl: one 'train' run per point of a grid of options"},
    {"run", run_sweep_run, "run the plan's unfinished runs on this machine, N at a time, or one array task"},
    {"slurm", run_sweep_slurm, "write DIR/sweep.sbatch, a Slurm job array of the plan, and submit it"},
    {"report", run_sweep_report, "the leaderboard of the configurations, and the runs not finished"},
};

void print_help(std::FILE* stream) {
  std::fprintf(stream, "Usage: morvane-tool sweep VERB [options]\n\nVerbs:\n");
  for (const Verb& verb : VERBS) {
    // A string_view need not end in a zero byte, so both texts are printed with an explicit
    // length. Names are padded to seven columns.
    std::fprintf(stream, "  %-7.*s %.*s\n", static_cast<int>(verb.name.size()), verb.name.data(),
                 static_cast<int>(verb.summary.size()), verb.summary.data());
  }
  std::fprintf(stream,
               "\n'morvane-tool sweep VERB --help' describes a verb. Every run of a sweep is the\n"
               "'morvane-tool train' command its plan line holds, and gives the same bytes as\n"
               "that command run alone.\n");
}

}  // namespace

int run_sweep(std::span<char* const> args) {
  if (args.empty()) {
    print_help(stderr);
    return EXIT_USAGE;
  }
  const std::string_view name(args[0]);
  if (name == "--help" || name == "-h" || name == "help") {
    print_help(stdout);
    std::printf(
        "\nExit codes: 0 success, 2 unusable command line; each verb's help names the\n"
        "codes it ends in.\n");
    return EXIT_OK;
  }
  for (const Verb& verb : VERBS) {
    // subspan(1) drops the verb's own name; with nothing after it the verb gets an empty span.
    if (verb.name == name) return verb.run(args.subspan(1));
  }
  std::fprintf(stderr, "morvane-tool sweep: unknown verb '%s'\nTry 'morvane-tool sweep --help'.\n", args[0]);
  return EXIT_USAGE;
}

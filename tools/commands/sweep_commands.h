#pragma once

// The verbs of `morvane-tool sweep`, each in its own file; like the
// subcommands, each takes the arguments after its name and gives the exit code.
#include <span>

int run_sweep_plan(std::span<char* const> args);
int run_sweep_run(std::span<char* const> args);
int run_sweep_slurm(std::span<char* const> args);
int run_sweep_report(std::span<char* const> args);

#pragma once

// The subcommands of morvane-tool. Each takes the arguments after its own
// name and returns the process exit code (0, 1 or 2; see args.h).
#include <span>

int run_synth(std::span<char* const> args);
int run_from_csv(std::span<char* const> args);
int run_to_csv(std::span<char* const> args);
int run_shuffle(std::span<char* const> args);
int run_inspect(std::span<char* const> args);
int run_eval(std::span<char* const> args);
int run_predict(std::span<char* const> args);
int run_curve(std::span<char* const> args);
int run_export(std::span<char* const> args);
int run_import(std::span<char* const> args);
int run_importance(std::span<char* const> args);
int run_report(std::span<char* const> args);
int run_sweep(std::span<char* const> args);
int run_train(std::span<char* const> args);
int run_serve(std::span<char* const> args);

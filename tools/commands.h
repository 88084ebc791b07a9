/*
 * Declares one entry point per subcommand and a compile-time table that pairs each with the name
 * typed on the command line and a one-line summary. The entry points share one signature, so the
 * table can hold them as plain function pointers and a caller can find a row by name and call
 * through its `run`. A new subcommand needs both a declaration and a row: with the declaration
 * alone it compiles but cannot be found in the table.
 */
#pragma once

// The subcommands of morvane-tool and the table main dispatches on. Each
// takes the arguments after its own name and returns the process exit code
// (see exit_codes.h); each lives in its own file under commands/.
#include <span>
#include <string_view>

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

// Both views point at string literals in the table below, so a row owns nothing and stays valid
// for the whole program.
struct Subcommand {
  std::string_view name;
  int (*run)(std::span<char* const> args);
  std::string_view summary;
};

// `inline` gives every source file that includes this header the same table. The rows keep an
// order of their own, not that of the declarations, and nothing here checks that names are unique.
inline constexpr Subcommand SUBCOMMANDS[] = {
    {"train", run_train, "train the model, keep the best epoch, stop early, resume exactly"},
    {"synth", run_synth, "make a deterministic, learnable training-data file"},
    {"from-csv", run_from_csv, "import a CSV file (or .csv.gz) of 302 features and a label"},
    {"to-csv", run_to_csv, "export a training-data file as CSV"},
    {"shuffle", run_shuffle, "a copy of a training-data file with its records in a seeded order"},
    {"inspect", run_inspect, "describe a training-data file or a model file"},
    {"eval", run_eval, "accuracy, loss, per-class figures and confusion matrix of a model"},
    {"predict", run_predict, "the predicted class and probabilities of every record, as CSV"},
    {"curve", run_curve, "learning curves of one or more runs (logs or metrics files), as SVG, CSV or JSON"},
    {"export", run_export, "write a model as .safetensors, .npz or .onnx for other software"},
    {"import", run_import, "turn an exported .safetensors or .npz file back into a model file"},
    {"report", run_report, "one self-contained HTML page that shows a run, its scores and its model"},
    {"importance", run_importance, "permutation feature importance of a model's columns, as text, JSON or CSV"},
    {"sweep", run_sweep, "plan, run (here or as a Slurm job array) and rank a grid of training runs"},
    {"serve", run_serve, "answer predictions over HTTP with JSON, batched, reloaded on SIGHUP"},
};

#pragma once

// Handing a batch script to Slurm: finding sbatch and running it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A word for the shell, in single quotes.
std::string shell_quoted(std::string_view word);

// The path of `program` found on PATH, or nothing.
std::optional<std::string> find_on_path(std::string_view program);

// Runs `sbatch --parsable [OPTIONS...] SCRIPT` and gives its first line (the
// job id, without ";cluster" on a federation), or nothing with the reason in
// `error`.
std::optional<std::string> submit_script(const std::string& sbatch, const std::vector<std::string>& options,
                                         const std::string& script, std::string& error);

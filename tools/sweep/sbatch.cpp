/*
 * Finds a program by walking PATH, and submits a batch script by building one quoted shell
 * command, reading its output through a pipe and cutting the job id from it. Failure is an empty
 * optional in both, with a reason as well from the submission.
 */
#include "sweep/sbatch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

std::string shell_quoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::optional<std::string> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    // An empty PATH entry means the current folder: "/a::/b" tries /a, then ".", then /b.
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> submit_script(const std::string& sbatch, const std::vector<std::string>& options,
                                         const std::string& script, std::string& error) {
  std::string command = shell_quoted(sbatch) + " --parsable";
  for (const std::string& option : options) command.append(" ").append(shell_quoted(option));
  // The script comes after the options because sbatch hands whatever follows it to the script.
  command.append(" ").append(shell_quoted(script));
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    error = "cannot run sbatch";
    return std::nullopt;
  }
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "sbatch failed" +
            (status != -1 && WIFEXITED(status) ? " (exit " + std::to_string(WEXITSTATUS(status)) + ")" : std::string());
    return std::nullopt;
  }
  // "4242;east\n" gives "4242".
  out = out.substr(0, out.find_first_of(";\n"));
  if (out.empty()) {
    error = "sbatch printed no job id";
    return std::nullopt;
  }
  return out;
}

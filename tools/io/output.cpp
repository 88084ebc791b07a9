/*
 * Guards and writes a command's output. The path check compares the output and its sidecars with
 * the inputs, and is meant to run before anything is opened. An Output then picks its stream:
 * standard output for an empty path, otherwise the stream of an AtomicFile. Callers write to that
 * stream and end with commit(), which flushes standard output or puts the finished file in place;
 * failures on the way are printed under the command's name.
 */
#include "io/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_identity.h"
#include "io/failure.h"

namespace {

bool status_of(const std::string& path, struct stat& status) {
  // For "-" the descriptor itself is examined, so a file redirected into standard input is
  // recognised as an input too.
  return path == "-" ? ::fstat(STDIN_FILENO, &status) == 0 : ::stat(path.c_str(), &status) == 0;
}

}  // namespace

std::optional<int> check_output_path(std::string_view command, std::string_view out,
                                     std::initializer_list<std::string_view> inputs,
                                     std::initializer_list<std::string> sidecars) {
  if (out.empty()) return std::nullopt;
  const std::string path(out);
  if (!is_replaceable_path(path.c_str())) {
    return usage_error(command, "--out '" + path + "' is not a regular file; only a regular file is replaced");
  }
  struct stat output_status;
  // An output that does not exist yet cannot be an input, but its sidecars may already exist, so
  // the loop below runs either way.
  const bool output_exists = ::stat(path.c_str(), &output_status) == 0;
  for (const std::string_view input : inputs) {
    const std::string name(input);
    struct stat input_status;
    if (!status_of(name, input_status)) continue;
    // Files are compared by their stat results, not by spelling, so "data" and "./data" count as
    // the same file.
    if (output_exists && same_file(input_status, output_status)) {
      return usage_error(command, "--out '" + path + "' is the input '" + name + "'; writing it would destroy it");
    }
    for (const std::string& sidecar : sidecars) {
      struct stat sidecar_status;
      if (::stat(sidecar.c_str(), &sidecar_status) == 0 && same_file(input_status, sidecar_status)) {
        return usage_error(command, "the file '" + sidecar + "' written beside --out is the input '" + name +
                                        "'; writing it would destroy it");
      }
    }
  }
  return std::nullopt;
}

bool finish_standard_output(std::string_view command) {
  // The flush brings out errors of data still buffered; ferror() catches an earlier write that
  // failed even if this flush succeeds.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // EIO stands in when errno is zero, so that the message does not give "Success" as the reason.
    report_failure(command, "cannot write to standard output: %s", std::strerror(errno != 0 ? errno : EIO));
    return false;
  }
  return true;
}

bool Output::open(std::string_view command, std::string_view path) {
  command_ = command;
  if (path.empty()) {
    stream_ = stdout;
    return true;
  }
  const std::string target(path);
  path_ = path;
  // A temporary file of this run's own: two commands writing one output at
  // the same time never write into each other's file.
  switch (file_.open(path_, TemporaryName::unique)) {
    case AtomicOpenOutcome::opened:
      stream_ = file_.stream();
      return true;
    case AtomicOpenOutcome::not_replaceable:
      report_failure(command_, "'%s' is not a regular file; only a regular file is replaced", path_.c_str());
      return false;
    case AtomicOpenOutcome::cannot_create:
      report_failure(command_, "cannot create '%s': %s", path_.c_str(), std::strerror(file_.error_number()));
      return false;
  }
  return false;
}

// Failures name the output path, the file asked for; the temporary file
// beside it is gone by the time the command ends.
int Output::write_failed() const {
  // errno is read before anything else here can change it, so callers should come straight from
  // the failed write.
  const int error = errno != 0 ? errno : EIO;
  if (stream_ == stdout) return report_failure(command_, "cannot write to standard output: %s", std::strerror(error));
  return report_failure(command_, "cannot write '%s': %s", path_.c_str(), std::strerror(error));
}

bool Output::commit() {
  if (stream_ == stdout) return finish_standard_output(command_);
  if (file_.commit()) return true;
  // A failed rename is told apart from a failed write, because the first concerns the file being
  // replaced and the second the data.
  if (file_.rename_failed()) {
    report_failure(command_, "cannot replace '%s': %s", path_.c_str(), std::strerror(file_.error_number()));
  } else {
    report_failure(command_, "cannot write '%s': %s", path_.c_str(), std::strerror(file_.error_number()));
  }
  return false;
}

/*
 * Gives the subcommands their shared file handling: checks that an output would not overwrite an
 * input, opens data and models with a specific error line for each failure, and formats floats.
 * Output::open chooses standard output or a temporary file, the command writes to that stream, and
 * commit must come last, since it flushes standard output or puts the finished file in place.
 * Functions returning false have already printed the reason, so a caller only has to pass on the
 * exit code.
 */
#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>

#include "args.h"
#include "base/file_identity.h"
#include "model/model_file.h"

// Callers pass strerror(errno) as an argument, so it is evaluated before the printing here can
// change errno. The return value lets a caller report and leave in one statement.
int report_failure(std::string_view command, const char* format, ...) {
  std::fprintf(stderr, "morvane-tool %.*s: ", static_cast<int>(command.size()), command.data());
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  return EXIT_FAILURE_RUNTIME;
}

namespace {

// "-" stands for standard input. Its descriptor is examined, so a file redirected into the command
// is recognised like a named one.
bool status_of(const std::string& path, struct stat& status) {
  return path == "-" ? ::fstat(STDIN_FILENO, &status) == 0 : ::stat(path.c_str(), &status) == 0;
}

}  // namespace

// Returns the exit code of a refused output, or nothing when the command may go on. An empty out
// means standard output, which replaces no file.
std::optional<int> check_output_path(std::string_view command, std::string_view out,
                                     std::initializer_list<std::string_view> inputs,
                                     std::initializer_list<std::string> sidecars) {
  if (out.empty()) return std::nullopt;
  const std::string path(out);
  if (!is_replaceable_path(path.c_str())) {
    return usage_error(command, "--out '" + path + "' is not a regular file; only a regular file is replaced");
  }
  struct stat output_status;
  const bool output_exists = ::stat(path.c_str(), &output_status) == 0;
  for (const std::string_view input : inputs) {
    const std::string name(input);
    struct stat input_status;
    // An input that cannot be examined is skipped here, as there is nothing to compare.
    if (!status_of(name, input_status)) continue;
    // Compares file status, not path text, so "a.bin" and "./a.bin" count as one file. An output
    // that does not exist yet cannot be an input.
    if (output_exists && same_file(input_status, output_status)) {
      return usage_error(command, "--out '" + path + "' is the input '" + name + "'; writing it would destroy it");
    }
    // Sidecars are compared even when the output itself is new, because a file beside it may
    // already exist and be one of the inputs.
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
  // The flush sends out what is still buffered; ferror also catches a write that failed earlier,
  // which a successful last flush would hide. With errno at 0 the message falls back to EIO, so
  // that it does not report success as the reason.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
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
  // The switch returns for each outcome it names; this line covers a value outside them.
  return false;
}

// Failures name the output path, the file asked for; the temporary file
// beside it is gone by the time the command ends.
int Output::write_failed() const {
  // Reads errno first, so call this straight after the failed write, before another library call
  // can change it.
  const int error = errno != 0 ? errno : EIO;
  if (stream_ == stdout) return report_failure(command_, "cannot write to standard output: %s", std::strerror(error));
  return report_failure(command_, "cannot write '%s': %s", path_.c_str(), std::strerror(error));
}

bool Output::commit() {
  if (stream_ == stdout) return finish_standard_output(command_);
  if (file_.commit()) return true;
  // Tells a finished file that could not take the target's name from one whose data could not be
  // written. The error number comes from file_, not from errno, which later calls may have
  // changed.
  if (file_.rename_failed()) {
    report_failure(command_, "cannot replace '%s': %s", path_.c_str(), std::strerror(file_.error_number()));
  } else {
    report_failure(command_, "cannot write '%s': %s", path_.c_str(), std::strerror(file_.error_number()));
  }
  return false;
}

FileHandle open_regular_file(const char* path, bool& not_regular) {
  not_regular = false;
  // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer. Once the file
  // proves regular the flag is cleared again, so that later reads behave as usual.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  // Examines the open descriptor instead of the path, so the file checked is the file read even if
  // the path is replaced meanwhile. A directory can be opened read-only and is turned away here.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    not_regular = true;
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FileHandle file(::fdopen(fd, "rb"));
  // fdopen takes over the descriptor only when it succeeds; otherwise it must be closed here or it
  // would leak.
  if (!file) ::close(fd);
  return file;
}

// dataset is assigned whatever the outcome, so use it only after a true result.
bool open_dataset_reporting(std::string_view command, const char* path, OpenedDataset& dataset) {
  dataset = open_dataset(path, PipeUse::read_once);  // every command reads its data once
  switch (dataset.outcome) {
    case DatasetOpenOutcome::opened:
      return true;
    case DatasetOpenOutcome::cannot_open:
      report_failure(command, "cannot open training data '%s': %s", path, std::strerror(dataset.error_number));
      return false;
    case DatasetOpenOutcome::is_a_pipe:
      report_failure(command, "cannot open training data '%s': %s", path, PIPE_REASON);
      return false;
    case DatasetOpenOutcome::bad_header:
      report_failure(command, "'%s' is not a training-data file (bad or short 32-byte header)", path);
      return false;
  }
  return false;
}

bool load_model_reporting(std::string_view command, const char* path, ModelOwner& owner) {
  {
    // Read the header only to say why a file would not be adopted. A pipe
    // (such as --model <(cat m.bin)) or a device is refused at once: the
    // loader checks the file's size before it reads.
    bool not_regular = false;
    FileHandle file = open_regular_file(path, not_regular);
    if (not_regular) {
      report_failure(command, "'%s' is not a regular file", path);
      return false;
    }
    if (!file) {
      report_failure(command, "cannot open model '%s': %s", path, std::strerror(errno));
      return false;
    }
    ModelFileHeader header;
    // The magic is tested before the other fields, so an unrelated file is called no model file
    // instead of one with a strange version and shape.
    if (std::fread(&header, sizeof header, 1, file.get()) != 1 || header.magic != MODEL_FILE_MAGIC) {
      report_failure(command, "'%s' is not a model file", path);
      return false;
    }
    if (!is_valid_model_file_header(header)) {
      report_failure(command,
                     "'%s' is a model file of another version or shape (version %u, %u-%u-%u-%u, %u parameters)", path,
                     header.version, header.input_size, header.hidden1_size, header.hidden2_size, header.class_count,
                     header.parameter_count);
      return false;
    }
  }
  // Memory is allocated only after the header has passed and the block above has closed its file.
  // If loading then fails, owner still holds the allocated model, whose parameters must not be
  // used.
  if (!model_create(owner.model)) {
    report_failure(command, "out of memory: the model needs %llu bytes of parameters",
                   static_cast<unsigned long long>(PARAMETER_COUNT * sizeof(float)));
    return false;
  }
  // The loader allocates nothing: with a good header it fails only on a file
  // that is too short or that could not be read.
  errno = 0;
  if (!load_model_file(path, owner.model)) {
    // Saved at once, because the file_size call below may change errno.
    const int error = errno;
    std::error_code unknown;
    const auto size = std::filesystem::file_size(path, unknown);
    // An errno still at 0 means no system error was seen, so the data ran out. A size below
    // MODEL_FILE_BYTES leads to the same message even if errno was set.
    if (error == 0 || (!unknown && size < MODEL_FILE_BYTES)) {
      // The loader met the end of the file early: it was cut short, or it
      // shrank while it was read.
      if (unknown) {
        report_failure(command, "'%s' is cut short: a model file holds %llu bytes", path,
                       static_cast<unsigned long long>(MODEL_FILE_BYTES));
        return false;
      }
      report_failure(command, "'%s' is cut short: %llu bytes, a model file holds %llu", path,
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(MODEL_FILE_BYTES));
    } else {
      report_failure(command, "cannot read model '%s': %s", path, std::strerror(error));
    }
    return false;
  }
  return true;
}

// Derives the count from the file size without reading the file; a partial record at the end is
// dropped by the division. Limit 0 means no limit: a file of 5 records gives 5 for limit 0 or 9,
// and 3 for limit 3. A size that cannot be had gives 0, as does a file with no whole record.
std::uint64_t record_count(const char* path, std::uint64_t limit) {
  std::error_code unknown;
  const auto size = std::filesystem::file_size(path, unknown);
  // Without the size test the unsigned subtraction below would wrap to a huge count.
  if (unknown || size < sizeof(DatasetHeader)) return 0;
  const std::uint64_t records = (size - sizeof(DatasetHeader)) / RECORD_BYTES;
  return limit != 0 && limit < records ? limit : records;
}

std::string format_float(float value) {
  if (std::isnan(value)) {
    // A NaN keeps its sign and payload: "nan" is the quiet NaN 0x7fc00000.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    std::string text = (bits >> 31) != 0 ? "-nan" : "nan";
    const std::uint32_t payload = bits & 0x7FFFFFu;
    // The default payload is left out. The bits 0xffc00001 have the sign set and payload 0x400001,
    // so they give "-nan(0x400001)".
    if (payload != 0x400000u) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "(0x%x)", payload);
      text += hex;
    }
    return text;
  }
  // The shortest text that reads back to the same float.
  char buffer[32];
  // The result needs no error check: the shortest form of a float, such as "-1.1754944e-38", is
  // far below 32 characters. to_chars writes no null byte, so the string is built from the end
  // pointer.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

#include "model/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/atomic_file.h"
#include "base/file_handle.h"

ModelFileHeader make_model_file_header() {
  return ModelFileHeader{MODEL_FILE_MAGIC, MODEL_FILE_VERSION, INPUT_SIZE,     HIDDEN1_SIZE,
                         HIDDEN2_SIZE,     CLASS_COUNT,        PARAMETER_COUNT};
}

bool is_valid_model_file_header(const ModelFileHeader& header) {
  const ModelFileHeader expected = make_model_file_header();
  return std::memcmp(&header, &expected, sizeof header) == 0;
}

bool write_model_file(std::FILE* file, const TacticalModel& model) {
  const ModelFileHeader header = make_model_file_header();
  if (std::fwrite(&header, sizeof header, 1, file) != 1) return false;
  bool written = true;
  for_each_parameter_run(model, [&](std::size_t, const float* run, std::size_t count) {
    written = written && std::fwrite(run, sizeof(float), count, file) == count;
  });
  return written;
}

bool write_model_file(std::FILE* file, std::span<const float, PARAMETER_COUNT> parameters) {
  const ModelFileHeader header = make_model_file_header();
  return std::fwrite(&header, sizeof header, 1, file) == 1 &&
         std::fwrite(parameters.data(), sizeof(float), parameters.size(), file) == parameters.size();
}

namespace {

// The save, with the reason of a failure in `error`: the temporary file is
// removed when `file` goes, which may change errno.
int save_through(AtomicFile& file, const char* output_path, const TacticalModel& model, int& error) {
  switch (file.open(output_path)) {
    case AtomicOpenOutcome::opened:
      break;
    case AtomicOpenOutcome::not_replaceable: {
      struct stat status;
      error = ::stat(output_path, &status) == 0 && S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
      return 0;
    }
    case AtomicOpenOutcome::cannot_create:
      error = file.error_number();
      std::fprintf(stderr, "Unable to create '%s': %s\n", file.temporary_path().c_str(), std::strerror(error));
      return 0;
  }
  errno = 0;
  if (!write_model_file(file.stream(), model)) {
    error = errno != 0 ? errno : EIO;
    return 0;
  }
  if (file.commit()) return 1;
  error = file.error_number() != 0 ? file.error_number() : EIO;
  return 0;
}

}  // namespace

int save_checkpoint(const char* output_path, const TacticalModel& model) {
  int error = 0;
  int saved = 0;
  {
    AtomicFile file;
    saved = save_through(file, output_path, model, error);
  }
  if (saved == 0) errno = error;
  return saved;
}

int checkpoint_path_usable(const char* output_path) {
  struct stat status;
  if (!is_replaceable_path(output_path) && ::lstat(output_path, &status) == 0 && !S_ISDIR(status.st_mode)) return 0;
  const std::string temporary = temporary_path_for(output_path);
  if (const int error = temporary_path_error(temporary.c_str()); error != 0) {
    std::fprintf(stderr, "Unable to create '%s': %s\n", temporary.c_str(), std::strerror(error));
    return 0;
  }
  return 1;
}

namespace {

// Owns a file descriptor for a scope.
struct Descriptor {
  int fd;
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

enum class ReadResult { whole, ended, failed };

// Reads exactly `size` bytes from the current position: `ended` when the end
// of the file comes first, `failed` after a read error (errno says why).
// Allocates nothing.
ReadResult read_exactly(int fd, void* buffer, std::size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ReadResult::failed;
    if (got == 0) return ReadResult::ended;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return ReadResult::whole;
}

}  // namespace

ModelLoad load_model(const char* path, TacticalModel& model) {
  ModelLoad load;
  // Opened without waiting, so that a pipe standing at the path is never waited on.
  Descriptor file(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) {
    load.error_number = errno;
    return load;  // cannot_open
  }
  struct stat status;
  if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    load.outcome = ModelLoadOutcome::not_a_regular_file;
    return load;
  }
  load.file_bytes = static_cast<std::uint64_t>(status.st_size);
  ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);

  // Everything that can be checked is checked before the block is touched:
  // the header, then the file's length.
  const ReadResult header = read_exactly(file.fd, &load.header, sizeof load.header);
  if (header == ReadResult::failed) {
    load.outcome = ModelLoadOutcome::read_error;
    load.error_number = errno;
    return load;
  }
  if (header == ReadResult::ended || load.header.magic != MODEL_FILE_MAGIC) {
    load.outcome = ModelLoadOutcome::not_a_model_file;
    return load;
  }
  if (!is_valid_model_file_header(load.header)) {
    load.outcome = ModelLoadOutcome::another_shape;
    return load;
  }
  if (load.file_bytes < MODEL_FILE_BYTES) {
    load.outcome = ModelLoadOutcome::cut_short;
    return load;
  }

  // Straight into the block, row by row, with no second block to read into,
  // so that a resumed run needs no more memory than a fresh one. Only a read
  // error, or a file cut short since it was measured, stops the read
  // part-way; the block then gets its bootstrap weights back, which is what
  // it holds when it is loaded (a model is loaded only right after
  // model_create).
  ReadResult read = ReadResult::whole;
  for_each_parameter_run(model, [&](std::size_t, float* run, std::size_t count) {
    if (read == ReadResult::whole) read = read_exactly(file.fd, run, count * sizeof(float));
  });
  if (read != ReadResult::whole) {
    const int error = errno;
    std::memset(model.block, 0, BLOCK_FLOATS * sizeof(float));
    bootstrap_fill(model);
    load.outcome = read == ReadResult::failed ? ModelLoadOutcome::read_error : ModelLoadOutcome::cut_short;
    load.error_number = read == ReadResult::failed ? error : 0;
    errno = error;
    return load;
  }
  load.outcome = ModelLoadOutcome::loaded;
  return load;
}

std::string model_load_problem(const char* path, const ModelLoad& load) {
  const std::string named = std::string("'").append(path).append("'");
  switch (load.outcome) {
    case ModelLoadOutcome::loaded:
      return {};
    case ModelLoadOutcome::cannot_open:
      return "cannot open model " + named + ": " + std::strerror(load.error_number);
    case ModelLoadOutcome::not_a_regular_file:
      return named + " is not a regular file";
    case ModelLoadOutcome::not_a_model_file:
      return named + " is not a model file";
    case ModelLoadOutcome::another_shape:
      return named + " is a model file of another version or shape";
    case ModelLoadOutcome::cut_short:
      // A file that was whole when it was measured and ended early while it
      // was read has no size worth naming.
      if (load.file_bytes >= MODEL_FILE_BYTES) return named + " is cut short";
      return named + " is cut short: " + std::to_string(load.file_bytes) + " bytes, a model file holds " +
             std::to_string(MODEL_FILE_BYTES);
    case ModelLoadOutcome::read_error:
      return "cannot read model " + named + ": " + std::strerror(load.error_number);
  }
  return {};
}

int load_model_file(const char* path, TacticalModel& model) {
  const ModelLoad load = load_model(path, model);
  if (load.outcome == ModelLoadOutcome::read_error) errno = load.error_number;
  return load.outcome == ModelLoadOutcome::loaded ? 1 : 0;
}

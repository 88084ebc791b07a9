#include "model/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "data/file_handle.h"

ModelFileHeader make_model_file_header() {
  return ModelFileHeader{MODEL_FILE_MAGIC, MODEL_FILE_VERSION, INPUT_SIZE,     HIDDEN1_SIZE,
                         HIDDEN2_SIZE,     CLASS_COUNT,        PARAMETER_COUNT};
}

bool is_valid_model_file_header(const ModelFileHeader& header) {
  const ModelFileHeader expected = make_model_file_header();
  return std::memcmp(&header, &expected, sizeof header) == 0;
}

std::string temporary_path_for(const char* output_path) { return std::string(output_path) + ".tmp"; }

namespace {

// Writes header and block, then pushes them to stable storage. The stream
// is closed by the caller's handle on a failure and by this function on success,
// since a failed close must fail the save too.
bool write_model(FileHandle file, const TacticalModel& model) {
  const ModelFileHeader header = make_model_file_header();
  if (std::fwrite(&header, sizeof header, 1, file.get()) != 1) return false;
  if (std::fwrite(model.params, sizeof(float), PARAMETER_COUNT, file.get()) != PARAMETER_COUNT) return false;
  if (std::fflush(file.get()) != 0) return false;
  if (::fsync(::fileno(file.get())) != 0) return false;
  return std::fclose(file.release()) == 0;
}

// Makes a rename durable by syncing the directory that holds the file.
void sync_parent_directory(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// True when nothing but a regular file stands at `path` (or nothing at all).
// A checkpoint never replaces a directory, a device such as /dev/null, a pipe
// or a socket.
bool only_regular_file_at(const char* path) {
  struct stat status;
  return ::stat(path, &status) != 0 || S_ISREG(status.st_mode);
}

// Opens the temporary file like fopen "wb" (created, or emptied for reuse),
// but never through a symbolic link standing at its path (a stale or planted
// link would have the model written into whatever it names) and never into
// a pipe or device; errno tells why when it gives null.
FileHandle open_temporary(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    errno = EEXIST;
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FileHandle file(::fdopen(fd, "wb"));
  if (!file) ::close(fd);
  return file;
}

}  // namespace

int save_checkpoint(const char* output_path, const TacticalModel& model) {
  const std::string temporary = temporary_path_for(output_path);
  if (!only_regular_file_at(output_path)) return 0;
  FileHandle file = open_temporary(temporary);
  if (!file) {
    std::fprintf(stderr, "Unable to create '%s': %s\n", temporary.c_str(), std::strerror(errno));
    return 0;
  }
  if (!write_model(std::move(file), model)) {
    std::remove(temporary.c_str());
    return 0;
  }
  // rename replaces the old model file in one step, so the output path holds
  // a whole model file, the old one or the new one, at every moment.
  if (std::rename(temporary.c_str(), output_path) != 0) {
    std::remove(temporary.c_str());
    return 0;
  }
  sync_parent_directory(output_path);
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

// Reads exactly `size` bytes from the current position: false after a read
// error or an end of file that comes first. Allocates nothing.
bool read_exactly(int fd, void* buffer, std::size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

int load_model_file(const char* path, TacticalModel& model) {
  // Opened without waiting, so that a pipe standing at the path is never waited on.
  Descriptor file(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return 0;
  struct stat status;
  if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);

  // Everything that can be checked is checked before the block is touched:
  // the file's length, then its header.
  if (static_cast<std::uint64_t>(status.st_size) < MODEL_FILE_BYTES) return 0;
  ModelFileHeader header;
  if (!read_exactly(file.fd, &header, sizeof header) || !is_valid_model_file_header(header)) return 0;

  // Straight into the block, with no second block to read into, so that a
  // resumed run needs no more memory than a fresh one. Only a read error, or
  // a file cut short since it was measured, stops the read part-way; the
  // block then gets its bootstrap weights back, which is what it holds when
  // it is loaded (a model is loaded only right after model_create).
  if (!read_exactly(file.fd, model.params, PARAMETER_COUNT * sizeof(float))) {
    std::memset(model.params, 0, PARAMETER_COUNT * sizeof(float));
    bootstrap_fill(model);
    return 0;
  }
  return 1;
}

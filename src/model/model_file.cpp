#include "model/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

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
// or a socket, and the loader never opens one (a pipe would wait for ever).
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

int load_model_file(const char* path, TacticalModel& model) {
  if (!only_regular_file_at(path)) return 0;
  FileHandle file(std::fopen(path, "rb"));
  if (!file) return 0;
  ModelFileHeader header;
  if (std::fread(&header, sizeof header, 1, file.get()) != 1 || !is_valid_model_file_header(header)) return 0;

  // Read into a block of our own so that a short file leaves the model as it was.
  std::unique_ptr<float[]> block(new (std::nothrow) float[PARAMETER_COUNT]);
  if (!block) return 0;
  if (std::fread(block.get(), sizeof(float), PARAMETER_COUNT, file.get()) != PARAMETER_COUNT) return 0;
  std::memcpy(model.params, block.get(), PARAMETER_COUNT * sizeof(float));
  return 1;
}

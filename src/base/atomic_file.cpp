#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Makes a rename durable by syncing the directory that holds the file. Its
// result is left unchecked on purpose: by now the rename has put the new file
// in place, so the commit has happened either way and reporting a failure
// would call a saved checkpoint unsaved; and some file systems refuse to sync
// a directory at all (EINVAL), where checking would fail every save. Where
// the sync fails, surviving a power loss rests on the file system's own
// ordering of the rename.
void sync_parent_directory(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Opens the temporary file like fopen "wb" (created, or emptied for reuse),
// but never through a symbolic link standing at its path (a stale or planted
// link would have the data written into whatever it names), never waiting on
// a pipe, and never into anything but a regular file; errno tells why when it
// gives null.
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

// The error number of a failure just seen, or EIO when the call left none.
int current_error() { return errno != 0 ? errno : EIO; }

}  // namespace

bool is_replaceable_path(const char* path) {
  struct stat status;
  return ::lstat(path, &status) != 0 || S_ISREG(status.st_mode) || S_ISLNK(status.st_mode);
}

int temporary_path_error(const char* temporary) {
  struct stat status;
  if (::lstat(temporary, &status) != 0 || S_ISREG(status.st_mode)) return 0;
  if (S_ISLNK(status.st_mode)) return ELOOP;
  return S_ISDIR(status.st_mode) ? EISDIR : EEXIST;
}

std::string temporary_path_for(std::string_view path) { return std::string(path).append(".tmp"); }

AtomicFile::~AtomicFile() {
  if (file_) {
    file_.reset();
    std::remove(temporary_.c_str());
  }
}

AtomicOpenOutcome AtomicFile::open(const std::string& path) {
  path_ = path;
  temporary_ = temporary_path_for(path);
  if (!is_replaceable_path(path_.c_str())) return AtomicOpenOutcome::not_replaceable;
  file_ = open_temporary(temporary_);
  if (!file_) {
    error_number_ = errno;
    return AtomicOpenOutcome::cannot_create;
  }
  errno = 0;  // so that a later failed write leaves its own reason
  return AtomicOpenOutcome::opened;
}

bool AtomicFile::commit() {
  if (!file_) {
    error_number_ = EBADF;  // nothing was opened, or it was already committed
    return false;
  }
  // A write that failed earlier left the stream's error flag and its reason in
  // errno; the flush tries what is still buffered and gives a fresh reason.
  const bool failed_before = std::ferror(file_.get()) != 0;
  const int earlier = current_error();
  int error = 0;
  if (std::fflush(file_.get()) != 0) {
    error = current_error();
  } else if (failed_before) {
    error = earlier;
  } else if (::fsync(::fileno(file_.get())) != 0) {
    error = current_error();
  }
  // The stream is closed either way; a failed close fails the write too.
  if (std::fclose(file_.release()) != 0 && error == 0) error = current_error();
  if (error == 0 && std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error = current_error();
    rename_failed_ = true;
  }
  if (error != 0) {
    error_number_ = error;
    std::remove(temporary_.c_str());
    return false;
  }
  // rename replaced the old file in one step, so the path held a whole file,
  // the old one or the new one, at every moment.
  sync_parent_directory(path_);
  return true;
}

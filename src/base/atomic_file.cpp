#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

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

// Creates the temporary file like fopen "wb", but only as a new file
// (O_EXCL): never through a link standing at its path, never into a file that
// exists (a stale or planted hard link would have the data written into
// whatever else names it); errno tells why when it gives null.
FileHandle create_temporary(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FileHandle file(::fdopen(fd, "wb"));
  if (!file) ::close(fd);
  return file;
}

// "<path>.XXXXXX.tmp" with six random letters and digits.
std::string unique_temporary_name(const std::string& path, unsigned attempt) {
  static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // No entropy yet: the process and the attempt still tell writers apart.
    const auto seed = static_cast<unsigned long long>(::getpid()) * 2654435761ull + attempt * 40503ull +
                      static_cast<unsigned long long>(::clock());
    for (std::size_t n = 0; n < sizeof random; ++n) random[n] = static_cast<unsigned char>(seed >> (8 * n));
  }
  std::string name = path + ".";
  for (const unsigned char byte : random) name += LETTERS[byte % (sizeof LETTERS - 1)];
  return name + ".tmp";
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

AtomicOpenOutcome AtomicFile::open(const std::string& path, TemporaryName naming) {
  path_ = path;
  if (!is_replaceable_path(path_.c_str())) return AtomicOpenOutcome::not_replaceable;
  if (naming == TemporaryName::fixed) {
    temporary_ = temporary_path_for(path);
    struct stat status;
    if (::lstat(temporary_.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::unlink(temporary_.c_str());
    file_ = create_temporary(temporary_);
    if (!file_ && errno == EEXIST) {
      // Something other than a regular file stands there: say what.
      const int error = temporary_path_error(temporary_.c_str());
      errno = error != 0 ? error : EEXIST;
    }
  } else {
    for (unsigned attempt = 0; attempt < 100 && !file_; ++attempt) {
      temporary_ = unique_temporary_name(path, attempt);
      file_ = create_temporary(temporary_);
      if (!file_ && errno != EEXIST) break;
    }
  }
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

bool replace_file(const std::string& path, const void* data, std::size_t size) {
  AtomicFile file;
  if (file.open(path) != AtomicOpenOutcome::opened) {
    errno = file.error_number() != 0 ? file.error_number() : EEXIST;
    return false;
  }
  if (std::fwrite(data, 1, size, file.stream()) != size) return false;
  if (!file.commit()) {
    errno = file.error_number();
    return false;
  }
  return true;
}

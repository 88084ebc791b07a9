#include "base/output_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_identity.h"

OutputLock::~OutputLock() {
  if (fd < 0) return;
  // Removed while still held: a run waiting on this file finds, once it
  // has the lock, that the path no longer names it, and starts over.
  struct stat held;
  if (removable && ::fstat(fd, &held) == 0 && held.st_size == 0 && path_names_file(path.c_str(), held)) {
    ::unlink(path.c_str());
  }
  ::close(fd);
}

bool lock_output(const char* input, const char* output, OutputLock& lock) {
  struct stat out;
  if (::stat(output, &out) == 0 && !S_ISREG(out.st_mode)) return true;
  lock.path = std::string(output) + ".lock";
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Read-only and never through a link: the lock file is never written,
    // and a link standing at its path is not followed.
    const int fd = ::open(lock.path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return true;
    struct stat held;
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      return error != EWOULDBLOCK;
    }
    // The run that held the lock may have removed the file meanwhile; a lock
    // on a removed file would keep out no one.
    if (!path_names_file(lock.path.c_str(), held)) {
      ::close(fd);
      continue;
    }
    struct stat in;
    lock.fd = fd;
    lock.removable = !(::stat(input, &in) == 0 && same_file(in, held));
    return true;
  }
  return true;  // the file keeps being removed under us: go on without a lock
}

/* A preloaded stand-in for fopen that changes the size of one file just
 * before one of its opens, so a test can make a training file shrink or grow
 * between two passes of a run with no timing involved. Driven by the
 * environment:
 *   MORVANE_RESIZE_PATH  the path, exactly as the program passes it to fopen
 *   MORVANE_RESIZE_OPEN  before which open of that path, counted from 1
 *   MORVANE_RESIZE_TO    the new size in bytes (cut short, or zero-filled when
 *                        longer), or "double" to append the file's records
 *                        (everything after its 32-byte header) once more.
 * Every open goes on to the real fopen. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef FILE* (*fopen_function)(const char*, const char*);

static int watched_opens;

static void append_records(const char* path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status;
  if (fstat(fd, &status) == 0 && status.st_size > 32) {
    const size_t length = (size_t)status.st_size - 32;
    char* records = malloc(length);
    if (records != NULL && pread(fd, records, length, 32) == (ssize_t)length) {
      if (pwrite(fd, records, length, status.st_size) != (ssize_t)length) { /* the open then sees what is there */ }
    }
    free(records);
  }
  close(fd);
}

static void apply_resize(const char* path) {
  const char* watched = getenv("MORVANE_RESIZE_PATH");
  const char* nth = getenv("MORVANE_RESIZE_OPEN");
  const char* size = getenv("MORVANE_RESIZE_TO");
  if (watched == NULL || nth == NULL || size == NULL || path == NULL || strcmp(path, watched) != 0) return;
  if (++watched_opens != atoi(nth)) return;
  if (strcmp(size, "double") == 0) {
    append_records(path);
  } else if (truncate(path, (off_t)strtoll(size, NULL, 10)) != 0) { /* the open then sees the file as it is */
  }
}

static FILE* open_through(const char* symbol, const char* path, const char* mode) {
  const int saved = errno;
  apply_resize(path);
  errno = saved;
  const fopen_function real = (fopen_function)dlsym(RTLD_NEXT, symbol);
  if (real == NULL) {
    errno = ENOSYS;
    return NULL;
  }
  return real(path, mode);
}

FILE* fopen(const char* path, const char* mode) { return open_through("fopen", path, mode); }
FILE* fopen64(const char* path, const char* mode) { return open_through("fopen64", path, mode); }

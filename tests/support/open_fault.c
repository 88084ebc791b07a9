/* A preloaded stand-in for fopen that does something to one file just before
 * one of its opens, so a test can break or change the training data between
 * two passes of a run with no timing involved. Driven by the environment:
 *   MORVANE_FAULT_PATH    the path, exactly as the program passes it to fopen
 *   MORVANE_FAULT_OPEN    which open of that path, counted from 1
 *   MORVANE_FAULT_ACTION  "fail": the open fails with ENOENT, as if the file
 *                         had been removed;
 *                         "corrupt": the 32-byte header is overwritten with
 *                         bad bytes, then the open goes ahead;
 *                         "size:N": the file is cut to N bytes, or zero-filled
 *                         up to N, then the open goes ahead;
 *                         "double": the records (everything after the header)
 *                         are appended once more, then the open goes ahead.
 * Every other open goes straight to the real fopen. */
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

static int watched_opens; /* opens of MORVANE_FAULT_PATH so far */

/* Each change is best effort: if it fails, the open sees the file as it is. */
static void corrupt_header(const char* path) {
  unsigned char bad[32];
  memset(bad, 0xEE, sizeof bad);
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, bad, sizeof bad) != (ssize_t)sizeof bad) {
  }
  close(fd);
}

static void append_records(const char* path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status;
  if (fstat(fd, &status) == 0 && status.st_size > 32) {
    const size_t length = (size_t)status.st_size - 32;
    char* records = malloc(length);
    if (records != NULL && pread(fd, records, length, 32) == (ssize_t)length) {
      if (pwrite(fd, records, length, status.st_size) != (ssize_t)length) {
      }
    }
    free(records);
  }
  close(fd);
}

/* 1 when this open is to fail. */
static int apply_fault(const char* path) {
  const char* watched = getenv("MORVANE_FAULT_PATH");
  const char* nth = getenv("MORVANE_FAULT_OPEN");
  const char* action = getenv("MORVANE_FAULT_ACTION");
  if (watched == NULL || nth == NULL || action == NULL || path == NULL || strcmp(path, watched) != 0) return 0;
  if (++watched_opens != atoi(nth)) return 0;
  if (strcmp(action, "fail") == 0) return 1;
  if (strcmp(action, "corrupt") == 0) corrupt_header(path);
  if (strcmp(action, "double") == 0) append_records(path);
  if (strncmp(action, "size:", 5) == 0 && truncate(path, (off_t)strtoll(action + 5, NULL, 10)) != 0) {
  }
  return 0;
}

static FILE* open_through(const char* symbol, const char* path, const char* mode) {
  const int saved = errno;
  if (apply_fault(path)) {
    errno = ENOENT;
    return NULL;
  }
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

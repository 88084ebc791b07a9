/* A preloaded stand-in for fopen that makes one open of one file go wrong,
 * so a test can break the training data between two passes of a run with no
 * timing involved. Driven by the environment:
 *   MORVANE_FAULT_PATH    the path, exactly as the program passes it to fopen
 *   MORVANE_FAULT_OPEN    which open of that path to break, counted from 1
 *   MORVANE_FAULT_ACTION  "fail": the open fails with ENOENT, as if the file
 *                         had been removed; "corrupt": the file's 32-byte
 *                         header is overwritten with bad bytes, then the open
 *                         goes ahead.
 * Every other open goes straight to the real fopen. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef FILE* (*fopen_function)(const char*, const char*);

static int watched_opens; /* opens of MORVANE_FAULT_PATH so far */

static void corrupt_header(const char* path) {
  unsigned char bad[32];
  memset(bad, 0xEE, sizeof bad);
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, bad, sizeof bad) != (ssize_t)sizeof bad) { /* the open below then finds what is there */ }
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
  return 0;
}

static FILE* open_through(const char* symbol, const char* path, const char* mode) {
  if (apply_fault(path)) {
    errno = ENOENT;
    return NULL;
  }
  const fopen_function real = (fopen_function)dlsym(RTLD_NEXT, symbol);
  if (real == NULL) {
    errno = ENOSYS;
    return NULL;
  }
  return real(path, mode);
}

FILE* fopen(const char* path, const char* mode) { return open_through("fopen", path, mode); }
FILE* fopen64(const char* path, const char* mode) { return open_through("fopen64", path, mode); }

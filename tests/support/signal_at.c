/* A preloaded stand-in for fread and rename that sends the process a signal
 * at one exact point of a run, so a test can stop a training run inside a
 * training pass, inside a validation pass or during a checkpoint's write with
 * no timing involved. Driven by the environment:
 *   MORVANE_SIGNAL_AFTER_RECORDS  N: the signal comes right after the Nth
 *                                 read of a record's 302 features (any file,
 *                                 any pass, the census included)
 *   MORVANE_SIGNAL_AT_RENAME      N: the signal comes just before the Nth
 *                                 rename (every replaced file is renamed
 *                                 into place), which then goes ahead
 *   MORVANE_SIGNAL                the signal's number (default SIGTERM)
 * The signal is sent once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define FEATURE_BYTES (302 * 4)

static long record_reads;
static long renames;
static int sent;

static long setting(const char* name) {
  const char* text = getenv(name);
  return text == NULL ? 0 : atol(text);
}

static void send_once(void) {
  if (sent) return;
  sent = 1;
  const long number = setting("MORVANE_SIGNAL");
  kill(getpid(), number > 0 ? (int)number : SIGTERM);
}

static void count_read(size_t bytes) {
  if (bytes != FEATURE_BYTES) return;
  const long after = setting("MORVANE_SIGNAL_AFTER_RECORDS");
  if (after > 0 && ++record_reads == after) send_once();
}

size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
  static size_t (*real)(void*, size_t, size_t, FILE*);
  if (real == NULL) real = (size_t(*)(void*, size_t, size_t, FILE*))dlsym(RTLD_NEXT, "fread");
  const size_t got = real(buffer, size, count, stream);
  if (got == count) count_read(size * count);
  return got;
}

size_t __fread_chk(void* buffer, size_t buffer_size, size_t size, size_t count, FILE* stream) {
  static size_t (*real)(void*, size_t, size_t, size_t, FILE*);
  if (real == NULL) real = (size_t(*)(void*, size_t, size_t, size_t, FILE*))dlsym(RTLD_NEXT, "__fread_chk");
  const size_t got = real(buffer, buffer_size, size, count, stream);
  if (got == count) count_read(size * count);
  return got;
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  const long at = setting("MORVANE_SIGNAL_AT_RENAME");
  if (at > 0 && ++renames == at) send_once();
  return real(from, to);
}

#pragma once

#include <string>

// An advisory lock on "<output>.lock", held for the whole run, so that two
// runs never write the same model file at once. The lock dies with its
// process, so a run that was killed never blocks the next one.
struct OutputLock {
  std::string path;        // "<output>.lock"
  int fd = -1;             // the locked file while the lock is held, else -1
  bool removable = false;  // the lock file is ours to remove on release

  OutputLock() = default;
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;
  // Removes the lock file (never the training data) and releases the lock.
  ~OutputLock();
};

// Takes the lock beside `output` (the file a run writes from `input`): false
// only when another process holds it. Where no lock can be had (nothing but a regular file is ever
// replaced at the output path, and a folder that is missing or read-only
// fails the checkpoint with its own message), the run goes on without one.
bool lock_output(const char* input, const char* output, OutputLock& lock);

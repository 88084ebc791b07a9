#pragma once

// Shared by the fuzz targets: a file in memory that the code under test opens
// by path, and a capture of what it prints on the standard streams.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace fuzzing {

// An anonymous in-memory file, reachable through "/proc/self/fd/N", so that
// every input can be handed to code that opens a path without touching disk.
class MemoryFile {
 public:
  MemoryFile();
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Replaces the contents with `bytes`, then makes the file `length` bytes
  // long (zero-filled past the bytes, cut short before their end).
  void assign(std::span<const std::uint8_t> bytes, std::uint64_t length);
  void assign(std::span<const std::uint8_t> bytes) { assign(bytes, bytes.size()); }
  const char* path() const { return path_.c_str(); }

 private:
  int fd_ = -1;
  std::string path_;
};

// Points the C streams `stdout` and `stderr` at memory for the life of the
// object. Only the stream objects change, never file descriptors 1 and 2,
// so the fuzzer's own reports and any sanitizer report still reach the terminal.
class StreamCapture {
 public:
  StreamCapture();
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Ends the capture (idempotent) and gives what was printed on each stream.
  void finish();
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  std::FILE* saved_out_;
  std::FILE* saved_err_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  char* out_buffer_ = nullptr;
  char* err_buffer_ = nullptr;
  std::size_t out_size_ = 0;
  std::size_t err_size_ = 0;
  bool finished_ = false;
  std::string out_text_;
  std::string err_text_;
};

// A folder of its own for the life of the object, memory-backed when the
// system has /dev/shm (so that syncing what is written there is cheap),
// removed with what it holds at the end.
class TempFolder {
 public:
  explicit TempFolder(const char* name);  // "morvane-fuzz-<name>-XXXXXX"
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Stops the run with a message that names the broken property.
[[noreturn]] void fail(const char* what);

inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

}  // namespace fuzzing

/*
 * Gives fuzz targets input files held in memory, captured standard streams and scratch folders,
 * each released by its destructor. The captured text stays empty until finish has run, so a target
 * calls that before reading it. Setup failures end in fail, which aborts the process instead of
 * returning an error.
 */
#include "support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fuzzing {

MemoryFile::MemoryFile() {
  fd_ = ::memfd_create("morvane-fuzz", MFD_CLOEXEC);
  if (fd_ < 0) fail("memfd_create failed");
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) ::close(fd_);
}

void MemoryFile::assign(std::span<const std::uint8_t> bytes, std::uint64_t length) {
  // Emptying first keeps the previous input's bytes from showing up where the last ftruncate
  // should leave zeros.
  if (::ftruncate(fd_, 0) != 0) fail("ftruncate failed");
  // With 10 bytes, length 4 writes 4, while length 100 writes 10 and leaves 90 zeros.
  const std::size_t count = length < bytes.size() ? static_cast<std::size_t>(length) : bytes.size();
  std::size_t done = 0;
  while (done < count) {
    const ssize_t wrote = ::pwrite(fd_, bytes.data() + done, count - done, static_cast<off_t>(done));
    if (wrote <= 0) fail("pwrite failed");
    done += static_cast<std::size_t>(wrote);
  }
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) fail("ftruncate failed");
}

StreamCapture::StreamCapture() : saved_out_(stdout), saved_err_(stderr) {
  // Text already buffered goes to the real streams before the swap.
  std::fflush(stdout);
  std::fflush(stderr);
  out_ = ::open_memstream(&out_buffer_, &out_size_);
  err_ = ::open_memstream(&err_buffer_, &err_size_);
  if (out_ == nullptr || err_ == nullptr) fail("open_memstream failed");
  // The C library lets a program point its standard streams elsewhere.
  stdout = out_;
  stderr = err_;
}

StreamCapture::~StreamCapture() { finish(); }

void StreamCapture::finish() {
  if (finished_) return;
  finished_ = true;
  stdout = saved_out_;
  stderr = saved_err_;
  // Closing flushes the stream and settles its buffer pointer and size, so the copies must come
  // after.
  std::fclose(out_);
  std::fclose(err_);
  out_text_.assign(out_buffer_, out_size_);
  err_text_.assign(err_buffer_, err_size_);
  std::free(out_buffer_);
  std::free(err_buffer_);
}

void fail(const char* what) {
  // Straight to the descriptor: the C stream may be under capture.
  ::dprintf(STDERR_FILENO, "fuzz property broken: %s\n", what);
  std::abort();
}

TempFolder::TempFolder(const char* name) {
  const std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string pattern = (base / (std::string("morvane-fuzz-") + name + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace fuzzing

/*
 * Reads lines from a plain or gzip-compressed file through zlib, which passes uncompressed data
 * through unchanged. open() must succeed before the other calls that use the stream; it also fills
 * the buffer once to learn the format. read_line() takes bytes between start_ and end_ and calls
 * fill() when they run out. An end or error is remembered in at_end_ and error_, so nothing is
 * read after it.
 */
#include "io/text_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t BUFFER_BYTES = 1 << 18;

}  // namespace

TextInput::~TextInput() {
  if (file_ != nullptr) gzclose_r(file_);
}

bool TextInput::open(const std::string& path) {
  // Standard input is duplicated, so that closing the reader leaves it open.
  const int fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  if (::fstat(fd, &status) == 0) {
    if (S_ISDIR(status.st_mode)) {
      ::close(fd);
      errno = EISDIR;
      return false;
    }
    // Only a regular file has a meaningful size; otherwise size_ keeps its 0 for unknown.
    if (S_ISREG(status.st_mode)) size_ = static_cast<std::uint64_t>(status.st_size);
  }
  file_ = gzdopen(fd, "rb");
  // Once gzdopen() succeeds the descriptor belongs to the gzFile, and gzclose_r() closes it; on
  // failure it is still ours.
  if (file_ == nullptr) {
    ::close(fd);
    errno = ENOMEM;
    return false;
  }
  // zlib accepts a new buffer size only before the first read, so this has to precede fill().
  gzbuffer(file_, BUFFER_BYTES);
  buffer_.resize(BUFFER_BYTES);
  // The first read tells zlib whether the stream is gzip; gzdirect() answers
  // after it. A failure of that read is reported by the first read_line().
  fill();
  compressed_ = gzdirect(file_) == 0;
  return true;
}

bool TextInput::fill() {
  // Emptied before the early returns, so that after an end or error read_line() finds no stale
  // bytes.
  start_ = end_ = 0;
  if (at_end_) return false;
  const int got = gzread(file_, buffer_.data(), static_cast<unsigned>(buffer_.size()));
  int code = Z_OK;
  const char* message = gzerror(file_, &code);
  if (got < 0 || (code != Z_OK && code != Z_STREAM_END)) {
    at_end_ = true;
    // Z_ERRNO means the system call failed, so the reason comes from errno rather than from zlib's
    // message.
    if (code == Z_ERRNO) {
      error_ = std::strerror(errno != 0 ? errno : EIO);
    } else if (code == Z_BUF_ERROR) {
      error_ = "the gzip data ends early (a cut-short file?)";
    } else {
      error_ = std::string("the gzip data is damaged (") + message + ")";
    }
    return false;
  }
  if (got == 0) {
    at_end_ = true;
    return false;
  }
  end_ = static_cast<std::size_t>(got);
  return true;
}

std::uint64_t TextInput::consumed() const {
  // gzoffset() counts bytes in the file, not decompressed ones, so the result can be compared with
  // size().
  const auto offset = gzoffset(file_);
  return offset < 0 ? 0 : static_cast<std::uint64_t>(offset);
}

LineRead TextInput::read_line(std::string& line, std::size_t limit) {
  line.clear();
  while (true) {
    if (start_ == end_ && !fill()) {
      // The error is checked before the partial line, so text cut off by damaged data is not
      // handed out as a last line.
      if (!error_.empty()) return LineRead::read_error;
      return line.empty() ? LineRead::end : LineRead::line;
    }
    const char* begin = buffer_.data() + start_;
    const auto* new_line = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    const std::size_t take = new_line != nullptr ? static_cast<std::size_t>(new_line - begin) : end_ - start_;
    // A line may span several buffers, so the part already held counts: with a limit of 10, 8
    // bytes held and 3 more to take give too_long.
    if (line.size() + take > limit) return LineRead::too_long;
    line.append(begin, take);
    start_ += take;
    if (new_line != nullptr) {
      // `take` stops short of the new line, which is skipped here so the next call starts after
      // it.
      ++start_;
      return LineRead::line;
    }
  }
}

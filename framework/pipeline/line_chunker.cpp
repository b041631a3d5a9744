#include "line_chunker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/support/errors.h"
#include "framework/support/stream_input.h"

namespace qz7::pipeline {

namespace {
constexpr size_t kBlock = 1 << 20;
}

LineChunker::LineChunker(std::string path, uint64_t chunk_lines, uint64_t max_bytes)
    : path_(std::move(path)), chunk_lines_(chunk_lines ? chunk_lines : 1), max_bytes_(max_bytes) {}

LineChunker::LineChunker(int fd, std::string name, std::string head, bool ended, uint64_t chunk_lines,
                         uint64_t max_bytes)
    : path_(std::move(name)),
      chunk_lines_(chunk_lines ? chunk_lines : 1),
      max_bytes_(max_bytes),
      fd_(fd),
      opened_(true),
      stream_(true),
      block_(std::move(head)) {
  if (ended) {
    eof_ = true;
    close();
  }
}

LineChunker::~LineChunker() { close(); }

void LineChunker::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LineChunker::open() {
  opened_ = true;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw SysError(errno, path_);
}

// The next block when the one held is used up; false at the end of the file.
bool LineChunker::fill() {
  if (pos_ < block_.size()) return true;
  if (eof_) return false;
  if (block_.capacity() > 2 * kBlock) std::string().swap(block_);  // a stream's head, used up
  block_.resize(kBlock);
  ssize_t n;
  if (stream_) {
    try {
      n = static_cast<ssize_t>(read_stream(fd_, block_.data(), kBlock, path_));
    } catch (...) {
      close();
      throw;
    }
  } else {
    do {
      n = ::read(fd_, block_.data(), kBlock);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) {
    const int err = errno;
    close();
    throw SysError(err, path_);
  }
  block_.resize(static_cast<size_t>(n));
  pos_ = 0;
  if (n == 0) {
    eof_ = true;
    close();
  }
  return n > 0;
}

bool LineChunker::next(std::string& out) {
  out.clear();
  if (!opened_) open();
  out.swap(carry_);
  cut_ = in_line_;  // a chunk that starts inside a line is a piece of it
  uint64_t lines = 0;
  size_t line_end = 0;  // the end of the chunk's last whole line
  while (fill()) {
    const char* begin = block_.data() + pos_;
    const size_t left = block_.size() - pos_;
    const void* nl = std::memchr(begin, '\n', left);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) + 1 : left;
    if (max_bytes_ && out.size() + take > max_bytes_) {
      if (!cut_ && line_end > 0) {
        // Whole lines before a line that does not fit: they are the chunk.
        carry_.assign(out, line_end, std::string::npos);
        out.resize(line_end);
        return true;
      }
      // A line longer than max_bytes: cut where the chunk is full.
      take = static_cast<size_t>(max_bytes_ - out.size());
      out.append(begin, take);
      pos_ += take;
      cut_ = in_line_ = true;
      return true;
    }
    out.append(begin, take);
    pos_ += take;
    if (!nl) continue;
    line_end = out.size();
    // The last piece of a line that was cut ends with it.
    if (in_line_) {
      in_line_ = false;
      return true;
    }
    if (++lines >= chunk_lines_) return true;
  }
  in_line_ = false;
  return !out.empty();  // the last chunk, possibly ending without a newline
}

}  // namespace qz7::pipeline

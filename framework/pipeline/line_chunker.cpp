#include "line_chunker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/support/errors.h"

namespace qz7::pipeline {

namespace {
constexpr size_t kBlock = 1 << 20;
}

LineChunker::LineChunker(std::string path, uint64_t chunk_lines)
    : path_(std::move(path)), chunk_lines_(chunk_lines ? chunk_lines : 1) {}

LineChunker::~LineChunker() { close(); }

void LineChunker::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LineChunker::next(std::string& out) {
  out.clear();
  if (!opened_) {
    opened_ = true;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw SysError(errno, path_);
  }
  uint64_t lines = 0;
  while (true) {
    if (pos_ == block_.size()) {
      if (eof_) break;
      block_.resize(kBlock);
      ssize_t n;
      do {
        n = ::read(fd_, block_.data(), kBlock);
      } while (n < 0 && errno == EINTR);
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
        break;
      }
    }
    const char* begin = block_.data() + pos_;
    const char* end = block_.data() + block_.size();
    const char* p = begin;
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (!nl) {
        p = end;
        break;
      }
      p = static_cast<const char*>(nl) + 1;
      if (++lines >= chunk_lines_) break;
    }
    out.append(begin, static_cast<size_t>(p - begin));
    pos_ += static_cast<size_t>(p - begin);
    if (lines >= chunk_lines_) return true;
  }
  return !out.empty();  // the last chunk, possibly ending without a newline
}

}  // namespace qz7::pipeline

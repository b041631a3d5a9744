/*
 * Finds a file's size and last byte, and hands out its content as pieces cut at each newline while
 * holding little more than the unread bytes and one chunk. next() opens the file on its first
 * call, searches buf_ from pos_ and calls fill() until a newline or the end turns up. Pieces are
 * views into buf_, which fill() shifts and may reallocate, so each must be used before the
 * following call. The last piece, close() and a failure all set done_, which ends the reading.
 */
#include "codecs/qcolumnar/line_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "framework/support/errors.h"

namespace qz7::qcolumnar {

FileShape probe_file(const std::string& path, bool refuse_folders) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw SysError(errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (refuse_folders) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw SysError(errno, path);
    if (S_ISDIR(st.st_mode)) throw SysError(EISDIR, path);
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) throw SysError(errno, path);
  // An empty file has no last byte: the read below would ask for offset -1.
  if (end == 0) return {};
  char last = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, end - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw SysError(errno, path);
  return {static_cast<uint64_t>(end), n == 1 && last == '\n'};
}

// With a chunk of 0 a read would return 0 bytes, which counts as the end of the file, so 0 becomes
// 1.
LinePieceReader::LinePieceReader(std::string path, size_t chunk) : path_(std::move(path)), chunk_(chunk ? chunk : 1) {}

LinePieceReader::~LinePieceReader() { close(); }

void LinePieceReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  done_ = true;
  buf_.clear();
  buf_.shrink_to_fit();
}

bool LinePieceReader::fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + chunk_);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + old, chunk_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    buf_.resize(old);
    done_ = true;
    throw SysError(err, path_);
  }
  buf_.resize(old + static_cast<size_t>(n));
  bytes_read_ += static_cast<uint64_t>(n);
  return n > 0;
}

bool LinePieceReader::next_buffered(std::string_view& piece) {
  if (done_ || pos_ >= buf_.size()) return false;
  const void* nl = std::memchr(buf_.data() + pos_, '\n', buf_.size() - pos_);
  // An unfinished line stays for next(), which can read on to learn whether it is the last piece.
  if (!nl) return false;
  const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
  piece = std::string_view(buf_.data() + pos_, at - pos_);
  pos_ = at + 1;
  return true;
}

bool LinePieceReader::next(std::string_view& piece) {
  if (done_) {
    close();
    return false;
  }
  if (!opened_) {
    opened_ = true;
    do {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      done_ = true;
      throw SysError(errno, path_);
    }
  }
  size_t scanned = pos_;  // bytes from pos_ up to here hold no newline
  while (true) {
    const void* nl = scanned < buf_.size() ? std::memchr(buf_.data() + scanned, '\n', buf_.size() - scanned) : nullptr;
    if (nl) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      piece = std::string_view(buf_.data() + pos_, at - pos_);
      pos_ = at + 1;
      return true;
    }
    if (eof_) {
      piece = std::string_view(buf_.data() + pos_, buf_.size() - pos_);
      pos_ = buf_.size();
      done_ = true;  // the file closes at the next call, or with the object
      return true;
    }
    const size_t held = buf_.size() - pos_;
    if (!fill()) eof_ = true;
    // The held bytes were already searched. With chunk 4 and "ab\ncdef\n", the second call holds
    // "c", fill() makes the buffer "cdef\n", and the search resumes at 1.
    scanned = held;  // fill() moved the unread bytes to the front
  }
}

}  // namespace qz7::qcolumnar

/*
 * Hashes and counts the bytes written into a pipe, on a thread that drains it while the writer
 * works. finish() closes this object's write end and joins the thread before it reads the result
 * and error, so neither needs a lock.
 */
#include "tiering/watch/pipe_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "framework/support/errors.h"

namespace qz7::watch {

PipeDigest::PipeDigest() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SysError(errno, "pipe");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  try {
    reader_ = std::thread([this] {
      Sha256 sha;
      std::vector<char> buf(size_t{1} << 20);
      while (true) {
        const ssize_t n = ::read(read_fd_, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          // Drained no further: the writer then fails on the closed pipe (EPIPE).
          error_ = errno;
          break;
        }
        if (n == 0) break;
        sha.update(std::string_view(buf.data(), static_cast<size_t>(n)));
        result_.size += static_cast<uint64_t>(n);
      }
      result_.digest = sha.digest();
      ::close(read_fd_);
      read_fd_ = -1;
    });
  } catch (const std::system_error& e) {
    ::close(read_fd_);
    ::close(write_fd_);
    throw SysError(e.code().value(), "pipe");
  }
}

PipeDigest::~PipeDigest() {
  // Closed before the join: the reader would otherwise never see end of file.
  if (write_fd_ >= 0) ::close(write_fd_);
  if (reader_.joinable()) reader_.join();
}

// "self" is whichever process opens the path, so another program would not reach this pipe by it.
std::string PipeDigest::writer_path() const { return "/proc/self/fd/" + std::to_string(write_fd_); }

FileDigest PipeDigest::finish() {
  ::close(write_fd_);
  write_fd_ = -1;
  // Blocks while a writer still has its own descriptor open, since end of file comes only after
  // the last write end closes.
  reader_.join();
  if (error_) throw SysError(error_, "pipe");
  return result_;
}

}  // namespace qz7::watch

/*
 * Signals a run's end by the hang-up of a pipe; a worker must drop an inherited write end before
 * waiting, or its wait never ends.
 */
#include "tiering/migrate/run_lifeline.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "framework/support/errors.h"

namespace qz7::migrate {

RunLifeline::RunLifeline() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw SysError(errno, "pipe");
  watched_ = ends[0];
  held_ = ends[1];
}

RunLifeline::~RunLifeline() {
  ::close(held_);
  ::close(watched_);
}

int copy_descriptor(int fd) {
  // Numbers from 3 up keep the copy off standard input, output and error.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw SysError(errno, "dup");
  return copy;
}

void let_go_of_held_end(int watched, int held) {
  if (held < 0 || held == watched) return;
  struct stat w{}, h{};
  if (::fstat(watched, &w) != 0 || ::fstat(held, &h) != 0) return;
  const int flags = ::fcntl(held, F_GETFL);
  // Both ends of a pipe share device and inode, so only the write-only access mode tells them
  // apart.
  if (S_ISFIFO(h.st_mode) && h.st_dev == w.st_dev && h.st_ino == w.st_ino && flags >= 0 &&
      (flags & O_ACCMODE) == O_WRONLY)
    ::close(held);
}

bool wait_for_run_end(int watched) {
  // Nothing is written to the pipe: any readiness is its end.
  pollfd p{watched, POLLIN, 0};
  while (true) {
    const int n = ::poll(&p, 1, -1);
    // poll reports POLLHUP unasked once the last writer is gone; POLLNVAL means watched is not
    // open.
    if (n > 0) return (p.revents & POLLNVAL) == 0;
    if (n == 0 || errno == EINTR) continue;
    if (errno != EAGAIN && errno != ENOMEM) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // short of kernel memory: again soon
  }
}

}  // namespace qz7::migrate

/*
 * Holds an flock on a directory for an object's lifetime, polling without blocking so the caller's
 * callback runs between tries.
 */
#include "tables/table/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "framework/support/errors.h"

namespace qz7::table {

namespace {

void pause_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  // After a signal t holds the time left, so the sleep resumes.
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

FolderLock::FolderLock(const std::string& dir, Mode mode, const std::function<void()>& between) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw SysError(errno, dir);
  const int op = (mode == Mode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  // Short waits first: a writer's turn is usually over within one child run.
  long wait_ms = 2;
  try {
    while (::flock(fd_, op) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) throw SysError(errno, dir);
      between();
      pause_ms(wait_ms);
      // The waits run 2, 4, 8, 16, 32 and then stay at 64 ms.
      if (wait_ms < 50) wait_ms *= 2;
    }
  } catch (...) {
    ::close(fd_);
    // An exception from between() abandons the wait; the destructor does not run for a failed
    // constructor, hence the close here.
    throw;
  }
}

FolderLock::~FolderLock() { ::close(fd_); }

}  // namespace qz7::table

/*
 * Pins a folder through advisory locks on two of its bytes, and lets a writer probe them. The
 * locks belong to the open file description, so closing the descriptor drops the pin.
 */
#include "tables/table/reader_pin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "framework/support/errors.h"

namespace qz7::table {

namespace {

int open_folder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw SysError(errno, dir);
  return fd;
}

// Zero-initialized because OFD lock commands require l_pid to be 0.
struct flock byte_of(short type, int parity) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = parity;
  lock.l_len = 1;
  return lock;
}

void set_lock(int fd, short type, int parity, const std::string& dir) {
  struct flock lock = byte_of(type, parity);
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0)
    if (errno != EINTR) throw SysError(errno, dir);
}

}  // namespace

ReaderPin::ReaderPin(const std::string& dir) : dir_(dir), fd_(open_folder(dir)) {}

ReaderPin::~ReaderPin() { ::close(fd_); }

void ReaderPin::hold(int parity) {
  if (parity == held_) return;
  // The new byte first: the reader is never unpinned in between.
  set_lock(fd_, F_RDLCK, parity, dir_);
  if (held_ >= 0) set_lock(fd_, F_UNLCK, held_, dir_);
  held_ = parity;
}

bool readers_hold(const std::string& dir, int parity) {
  const int fd = open_folder(dir);
  // A write lock conflicts with any read lock, even one from a ReaderPin in this process, since
  // this descriptor was opened separately. Without a conflict the kernel sets l_type to F_UNLCK.
  struct flock probe = byte_of(F_WRLCK, parity);
  int rc;
  while ((rc = ::fcntl(fd, F_OFD_GETLK, &probe)) != 0 && errno == EINTR) {
  }
  // Kept before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw SysError(err, dir);
  return probe.l_type != F_UNLCK;
}

}  // namespace qz7::table

#include "tiering/watch/durable_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/scratch_files.h"

namespace qz7::watch {
namespace {

void sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw SysError(errno, path);
  // Some file systems cannot sync a folder (EINVAL): nothing more can be done there.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    const int err = errno;
    ::close(fd);
    throw SysError(err, path);
  }
  ::close(fd);
}

mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

std::string parent_dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void sync_file(const std::string& path) { sync_path(path, O_RDONLY); }
void sync_dir(const std::string& dir) { sync_path(dir, O_RDONLY | O_DIRECTORY); }

void rename_no_replace(const std::string& from, const std::string& to) {
  if (!qz7::rename_no_replace(from, to)) throw SysError(EEXIST, to);
}

void rewrite_appended(const std::string& path, std::string_view old_bytes, std::string_view tail) {
  const std::string dir = parent_dir(path);
  struct stat st{};
  const mode_t mode = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : new_file_mode();
  // A scratch file, never offered for tiering, locked until it has taken the ledger's
  // name: a copy left by a crash is removed by the next pass, one being written never.
  LockedScratch locked(dir, ".ledger.qz7");
  OwnedScratch& tmp = locked.file();
  tmp.write(old_bytes);
  tmp.write(tail);
  if (::fchmod(tmp.fd(), mode) != 0) throw SysError(errno, tmp.path());
  if (::fsync(tmp.fd()) != 0 && errno != EINVAL) throw SysError(errno, tmp.path());
  tmp.rename_to(path);
  sync_dir(dir);
}

ArchiveHold::~ArchiveHold() {
  if (fd_ >= 0) ::close(fd_);
}

ArchiveHold::Got ArchiveHold::take(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOENT || errno == ENOTDIR) return Got::not_archive;
    throw SysError(errno, path);
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Got::not_archive;
  }
  // A file system that refuses locks cannot tell: the archive is taken as held.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Got::busy;
    throw SysError(err, path);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  st_ = st;
  return Got::held;
}

}  // namespace qz7::watch

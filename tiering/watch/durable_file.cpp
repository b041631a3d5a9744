#include "tiering/watch/durable_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "framework/support/errors.h"
#include "framework/support/file_io.h"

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

void mark_archive(int fd, bool delete_mode) {
  const char* v = delete_mode ? "delete" : "keep";
  // Best effort: where the file system keeps no user attributes the ledger alone
  // tells the watcher's archives.
  (void)::fsetxattr(fd, kArchiveMarkName, v, std::char_traits<char>::length(v), 0);
}

std::string archive_mark(const std::string& path) {
  char value[16];
  const ssize_t n = ::lgetxattr(path.c_str(), kArchiveMarkName, value, sizeof value);
  if (n <= 0) return {};
  std::string got(value, static_cast<size_t>(n));
  return got == "keep" || got == "delete" ? got : std::string();
}

}  // namespace qz7::watch

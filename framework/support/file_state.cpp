/*
 * Records a regular file's stat and SHA-256, and later decides whether a path still leads to that
 * file. Both the reading and the full check hash through an open descriptor, so a rename midway
 * cannot switch the bytes being read. The stat-only check skips the hashing and compares metadata
 * alone.
 */
#include "framework/support/file_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "framework/support/errors.h"

namespace qz7 {
namespace {

// A descriptor closed when the object goes away.
struct Fd {
  int fd;
  ~Fd() {
    // A negative fd is a failed open and owns nothing to close.
    if (fd >= 0) ::close(fd);
  }
};

int open_for_reading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// The SHA-256 of everything fd reads from its start; nullopt with errno set when a
// read fails.
std::optional<Sha256Digest> digest_of(int fd) {
  Sha256 h;
  std::vector<char> buf(size_t{1} << 20);
  off_t at = 0;
  while (true) {
    // The offset is passed explicitly, so the descriptor's own position neither matters nor moves.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return h.digest();
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += n;
  }
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool same_file(const struct stat& a, const struct stat& b) {
  // Access time is left out because hashing the file may itself update it.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && same_time(a.st_ctim, b.st_ctim) &&
         same_time(a.st_mtim, b.st_mtim) && S_ISREG(a.st_mode) && S_ISREG(b.st_mode);
}

FileState read_file_state(const std::string& path) {
  Fd f{open_for_reading(path)};
  if (f.fd < 0) throw SysError(errno, path);
  FileState s;
  if (::fstat(f.fd, &s.st) != 0) throw SysError(errno, path);
  if (!S_ISREG(s.st.st_mode)) throw SysError(S_ISDIR(s.st.st_mode) ? EISDIR : EINVAL, path);
  const auto digest = digest_of(f.fd);
  if (!digest) throw SysError(errno, path);
  s.digest = *digest;
  return s;
}

FileCheck check_file_stat(const std::string& path, const struct stat& st) {
  struct stat now{};
  // Only ENOENT counts as missing; any other failure, such as EACCES, proves nothing about the
  // file and reports changed.
  if (::stat(path.c_str(), &now) != 0) return errno == ENOENT ? FileCheck::missing : FileCheck::changed;
  return same_file(now, st) ? FileCheck::same : FileCheck::changed;
}

FileCheck check_file_state(const std::string& path, const FileState& state) {
  Fd f{open_for_reading(path)};
  if (f.fd < 0) return errno == ENOENT ? FileCheck::missing : FileCheck::changed;
  struct stat before{}, after{}, named{};
  // A mismatch here spares hashing the whole file.
  if (::fstat(f.fd, &before) != 0 || !same_file(before, state.st)) return FileCheck::changed;
  const auto digest = digest_of(f.fd);
  if (!digest || *digest != state.digest) return FileCheck::changed;
  // Catches a write made while the bytes were being hashed.
  if (::fstat(f.fd, &after) != 0 || !same_file(after, before)) return FileCheck::changed;
  // The descriptor follows the old file through a rename, so the path is looked up once more.
  if (::stat(path.c_str(), &named) != 0) return errno == ENOENT ? FileCheck::missing : FileCheck::changed;
  return same_file(named, after) ? FileCheck::same : FileCheck::changed;
}

}  // namespace qz7

/*
 * Hashes a file and counts its bytes in one pass over one descriptor, so the returned size and
 * digest describe the same bytes.
 */
#include "file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "framework/support/errors.h"

namespace qz7::bundle {

FileDigest file_sha256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw SysError(errno, path);
  // Closes the descriptor on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw SysError(errno, path);
  if (S_ISDIR(st.st_mode)) throw SysError(EISDIR, path);
  std::vector<char> buf(1 << 20);
  Sha256 sha;
  uint64_t size = 0;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before it returned data, so it is repeated.
      if (errno == EINTR) continue;
      throw SysError(errno, path);
    }
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    size += static_cast<uint64_t>(n);
  }
  return {size, sha.digest()};
}

}  // namespace qz7::bundle

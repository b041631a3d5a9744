#include "tiering/archiver/ledger_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "framework/support/errors.h"
#include "framework/support/sha256.h"

namespace qz7::archiver {

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string chain_value(std::string_view previous, std::string_view body) {
  Sha256 h;
  h.update(previous);
  h.update(body);
  return digest_hex(h.digest());
}

void append_to_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw SysError(errno, path);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw SysError(err, path);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw SysError(errno, path);
}

}  // namespace qz7::archiver

#include "file_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "framework/support/errors.h"

namespace qz7::inspect {

namespace {

constexpr size_t kPiece = size_t{1} << 20;

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw SysError(errno, path);
  struct stat st;
  int err = 0;
  if (::fstat(fd_, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  }
  if (err) {
    ::close(fd_);
    throw SysError(err, path);
  }
  regular_ = S_ISREG(st.st_mode);
  size_ = static_cast<uint64_t>(st.st_size);
}

InputFile::~InputFile() { ::close(fd_); }

std::string InputFile::pread_at(uint64_t off, size_t n) const {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw SysError(errno, path_);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

size_t InputFile::read_some(char* buf, size_t n) const {
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) throw SysError(errno, path_);
  }
}

FileEnds read_file_ends(const std::string& path, size_t head_n, size_t tail_n) {
  InputFile f(path);
  FileEnds out;
  if (!f.regular()) {
    std::string all;
    std::vector<char> buf(kPiece);
    for (size_t n; (n = f.read_some(buf.data(), buf.size())) > 0;) all.append(buf.data(), n);
    out.size = all.size();
    out.head = all.substr(0, head_n);
    out.tail = all.substr(all.size() - std::min<size_t>(tail_n, all.size()));
    return out;
  }
  out.size = f.size();
  out.head = f.pread_at(0, static_cast<size_t>(std::min<uint64_t>(head_n, out.size)));
  const size_t t = static_cast<size_t>(std::min<uint64_t>(tail_n, out.size));
  out.tail = f.pread_at(out.size - t, t);
  return out;
}

Sha256Digest sha256_of_file(const std::string& path) {
  InputFile f(path);
  Sha256 h;
  std::vector<char> buf(kPiece);
  for (size_t n; (n = f.read_some(buf.data(), buf.size())) > 0;) h.update(std::string_view(buf.data(), n));
  return h.digest();
}

}  // namespace qz7::inspect

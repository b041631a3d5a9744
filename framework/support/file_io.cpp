#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "errors.h"

namespace qz7 {
namespace {

void write_all(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysError(errno, name);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw SysError(errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw SysError(errno, path);
  if (S_ISDIR(st.st_mode)) throw SysError(EISDIR, path);
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysError(errno, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

uint64_t file_size(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw SysError(errno, path);
  return static_cast<uint64_t>(st.st_size);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

AtomicFile::AtomicFile(std::string dest) : dest_(std::move(dest)) {
  // The temporary name adds 12 bytes to the destination's; a long destination name
  // is shortened in it so that every name the destination may have still works.
  constexpr size_t kNameMax = 255;
  constexpr size_t kAdded = std::string_view(".").size() + std::string_view(".XXXXXX.tmp").size();
  const std::string base = base_of(dest_).substr(0, kNameMax - kAdded);
  std::string tmpl = dir_of(dest_) + "/." + base + ".XXXXXX.tmp";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  fd_ = ::mkstemps(name.data(), 4);
  if (fd_ < 0) throw SysError(errno, dest_);
  tmp_.assign(name.data());
  ::fchmod(fd_, 0666 & ~current_umask());
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(tmp_.c_str());
}

void AtomicFile::write(std::string_view data) { write_all(fd_, data, dest_); }

void AtomicFile::commit() {
  if (::fsync(fd_) != 0 && errno != EINVAL) throw SysError(errno, dest_);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw SysError(errno, dest_);
  if (::rename(tmp_.c_str(), dest_.c_str()) != 0) throw SysError(errno, dest_);
  committed_ = true;
}

void write_file_atomic(const std::string& path, std::string_view data) {
  AtomicFile f(path);
  f.write(data);
  f.commit();
}

TempFile::TempFile(std::string_view suffix) {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/qz7-XXXXXX" + std::string(suffix);
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  fd_ = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd_ < 0) throw SysError(errno, tmpl);
  path_.assign(name.data());
}

TempFile::~TempFile() {
  close();
  ::unlink(path_.c_str());
}

void TempFile::write(std::string_view data) { write_all(fd_, data, path_); }

void TempFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace qz7

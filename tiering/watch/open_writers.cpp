#include "tiering/watch/open_writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace qz7::watch {

namespace {

// A descriptor closed on every path out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The access mode of an open descriptor from its fdinfo ("flags:\t<octal>").
bool open_for_writing(const std::string& fdinfo) {
  const int fd = ::open(fdinfo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Fd owned{fd};
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  const std::string text(buf, static_cast<size_t>(n));
  const size_t at = text.find("flags:");
  if (at == std::string::npos) return false;
  const unsigned long flags = std::strtoul(text.c_str() + at + 6, nullptr, 8);
  return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
}

// Every (device, inode) that a descriptor of another process holds open for writing.
std::set<std::pair<dev_t, ino_t>> files_open_for_writing() {
  std::set<std::pair<dev_t, ino_t>> found;
  const std::string self = std::to_string(::getpid());
  DIR* procs = ::opendir("/proc");
  if (!procs) return found;
  while (const dirent* p = ::readdir(procs)) {
    if (!all_digits(p->d_name) || self == p->d_name) continue;
    const std::string pid_dir = std::string("/proc/") + p->d_name;
    DIR* fds = ::opendir((pid_dir + "/fd").c_str());
    if (!fds) continue;  // ended meanwhile, or not ours to look at
    while (const dirent* f = ::readdir(fds)) {
      if (!all_digits(f->d_name)) continue;
      struct stat st{};
      if (::stat((pid_dir + "/fd/" + f->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (open_for_writing(pid_dir + "/fdinfo/" + f->d_name)) found.emplace(st.st_dev, st.st_ino);
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  return found;
}

}  // namespace

bool OpenWriters::in_use(const std::string& path) {
  // Non-blocking, so that a lease another process holds answers at once (EWOULDBLOCK)
  // instead of holding this open until that lease is broken.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == EWOULDBLOCK;
  Fd owned{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN) return true;
  if (!listed_) {
    writing_ = files_open_for_writing();
    listed_ = true;
  }
  return writing_.count({st.st_dev, st.st_ino}) > 0;
}

}  // namespace qz7::watch

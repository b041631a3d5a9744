#include "tiering/watch/open_writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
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

// The access mode of an open descriptor from its fdinfo ("flags:\t<octal>"); one whose
// fdinfo cannot be read (but for a descriptor closed meanwhile) is taken as writing.
bool open_for_writing(const std::string& fdinfo) {
  const int fd = ::open(fdinfo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  Fd owned{fd};
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  if (n <= 0) return n < 0;
  buf[n] = '\0';
  const std::string text(buf, static_cast<size_t>(n));
  const size_t at = text.find("flags:");
  if (at == std::string::npos) return true;
  const unsigned long flags = std::strtoul(text.c_str() + at + 6, nullptr, 8);
  return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
}

// True when this process may look at the descriptors of any process (CAP_SYS_PTRACE in
// its effective set).
bool may_look_at_all() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Fd owned{fd};
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* eff = std::strstr(buf, "CapEff:");
  if (!eff) return false;
  const unsigned long long caps = std::strtoull(eff + 7, nullptr, 16);
  constexpr int kSysPtrace = 19;
  return (caps >> kSysPtrace) & 1;
}

// Every (device, inode) that a descriptor of another process holds open for writing;
// *complete false when the descriptors of some process could not be looked at for want
// of CAP_SYS_PTRACE (another user's process). Processes that even that capability does
// not open to this one (those of the system that runs this one's namespace) are beyond
// any look.
std::set<std::pair<dev_t, ino_t>> files_open_for_writing(bool* complete) {
  std::set<std::pair<dev_t, ino_t>> found;
  *complete = true;
  const bool beyond_capability = may_look_at_all();
  const std::string self = std::to_string(::getpid());
  DIR* procs = ::opendir("/proc");
  if (!procs) {
    *complete = false;
    return found;
  }
  while (const dirent* p = ::readdir(procs)) {
    if (!all_digits(p->d_name) || self == p->d_name) continue;
    const std::string pid_dir = std::string("/proc/") + p->d_name;
    DIR* fds = ::opendir((pid_dir + "/fd").c_str());
    if (!fds) {
      // Ended meanwhile; else not ours to look at, and what it holds is unknown.
      if (errno != ENOENT && errno != ESRCH && !beyond_capability) *complete = false;
      continue;
    }
    while (const dirent* f = ::readdir(fds)) {
      if (!all_digits(f->d_name)) continue;
      struct stat st{};
      if (::stat((pid_dir + "/fd/" + f->d_name).c_str(), &st) != 0) {
        // Closed meanwhile; else not ours to look at (another user's, without
        // CAP_SYS_PTRACE), and what it holds is unknown.
        if ((errno == EACCES || errno == EPERM) && !beyond_capability) *complete = false;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      if (open_for_writing(pid_dir + "/fdinfo/" + f->d_name)) found.emplace(st.st_dev, st.st_ino);
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  return found;
}

// Sets a read lease on fd, the kernel's notice of its break going out as SIGURG (ignored
// unless a program asks for it) and to no process once the lease is set.
bool set_read_lease(int fd) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return false;
  const int err = errno;
  ::fcntl(fd, F_SETOWN, 0);
  errno = err;
  return true;
}

}  // namespace

Use OpenWriters::listed(dev_t device, ino_t inode) {
  if (!listed_) {
    writing_ = files_open_for_writing(&complete_);
    listed_ = true;
    ++listings_;
  }
  if (writing_.count({device, inode})) return Use::writing;
  return complete_ ? Use::closed : Use::unknown;
}

Use OpenWriters::in_use(const std::string& path) {
  HeldLease lease;
  switch (lease.take(path)) {
    case HeldLease::Got::held:
      return Use::closed;
    case HeldLease::Got::writing:
      return Use::writing;
    case HeldLease::Got::none:
      break;
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Use::closed;
  return listed(st.st_dev, st.st_ino);
}

HeldLease::~HeldLease() {
  if (fd_ < 0) return;
  ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  ::close(fd_);
}

HeldLease::Got HeldLease::take(const std::string& path) {
  // Non-blocking, so that a lease another process holds answers at once (EWOULDBLOCK)
  // instead of holding this open until that lease is broken.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == EWOULDBLOCK ? Got::writing : Got::none;
  Fd owned{fd};
  if (::fstat(fd, &st_) != 0 || !S_ISREG(st_.st_mode)) return Got::none;
  if (!set_read_lease(fd)) return errno == EAGAIN ? Got::writing : Got::none;
  fd_ = owned.fd;
  owned.fd = -1;
  return Got::held;
}

bool HeldLease::alone() {
  // Setting the lease again is refused (EAGAIN) while the file is open for writing.
  return intact() && set_read_lease(fd_) && intact();
}

bool HeldLease::intact() const {
  // A lease being broken reads as the type it is broken to (unlocked); one the kernel
  // took away after the break time is gone.
  return fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) == F_RDLCK;
}

}  // namespace qz7::watch

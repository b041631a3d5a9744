#include "framework/support/scratch_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "framework/support/errors.h"

namespace qz7 {

namespace {

constexpr std::string_view kMarker = ".qz7tmp.";

}  // namespace

std::string owned_scratch_prefix() { return std::string(kMarker) + std::to_string(::getpid()) + "."; }

std::optional<pid_t> scratch_owner(std::string_view name) {
  if (name.starts_with('.') && name.substr(1).starts_with(kMarker)) name.remove_prefix(1);
  if (!name.starts_with(kMarker)) return std::nullopt;
  name.remove_prefix(kMarker.size());
  long long pid = 0;
  size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    pid = pid * 10 + (name[i] - '0');
    if (pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  }
  if (i == 0 || i == name.size() || name[i] != '.' || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_alive(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

bool remove_if_abandoned(const std::string& dir, std::string_view name) {
  const std::optional<pid_t> owner = scratch_owner(name);
  if (!owner || process_alive(*owner)) return false;
  const std::string path = dir + "/" + std::string(name);
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0;
}

void hold_work_lock(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) throw SysError(errno, path);
}

namespace {

// The file at path opened with its lock taken (nobody else holds it), or -1.
int take_unlocked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  int rc = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 0 : -1;
  if (rc == 0)
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
  if (rc == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

bool work_unlocked(const std::string& path) {
  const int fd = take_unlocked(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

size_t remove_unlocked_scratch(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (scratch_owner(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  size_t removed = 0;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const int fd = take_unlocked(path);
    if (fd < 0) continue;
    // Removed while its lock is held here: no owner comes back for it.
    if (::unlink(path.c_str()) == 0) ++removed;
    ::close(fd);
  }
  return removed;
}

bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw SysError(errno, to);
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw SysError(errno, to);
  }
  ::unlink(from.c_str());
  return true;
}

OwnedScratch::OwnedScratch(const std::string& dir, std::string_view tail)
    : TempFile(dir, owned_scratch_prefix(), tail) {}

void OwnedScratch::set_new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd(), 0666 & ~mask) != 0) throw SysError(errno, path());
}

}  // namespace qz7

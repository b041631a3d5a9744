#include "framework/support/scratch_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "framework/support/errors.h"

namespace qz7 {

namespace {

constexpr std::string_view kMarker = ".qz7tmp.";

}  // namespace

std::string owned_scratch_prefix() { return std::string(kMarker) + std::to_string(::getpid()) + "."; }

namespace {

// The scratch name an atomic writer's temporary file of an earlier version was named
// after (".<scratch name>.XXXXXX.tmp", the leading dot taken off already); name itself
// when it does not end so.
std::string_view old_temp_target(std::string_view name) {
  constexpr std::string_view kTail = ".tmp";
  constexpr size_t kRandom = 6;
  if (!name.ends_with(kTail) || name.size() < kRandom + 1 + kTail.size()) return name;
  const size_t dot = name.size() - kTail.size() - kRandom - 1;
  return name[dot] == '.' ? name.substr(0, dot) : name;
}

// The owner's process id and the rest of a scratch name (see scratch_owner).
std::optional<std::pair<pid_t, std::string_view>> parse_scratch(std::string_view name) {
  if (const auto target = atomic_temp_target(name); target && target->starts_with(kMarker))
    name = *target;
  else if (name.starts_with('.') && name.substr(1).starts_with(kMarker))
    name = old_temp_target(name.substr(1));
  if (!name.starts_with(kMarker)) return std::nullopt;
  name.remove_prefix(kMarker.size());
  long long pid = 0;
  size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    pid = pid * 10 + (name[i] - '0');
    if (pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  }
  if (i == 0 || i == name.size() || name[i] != '.' || pid <= 0) return std::nullopt;
  return std::pair{static_cast<pid_t>(pid), name.substr(i + 1)};
}

}  // namespace

std::optional<pid_t> scratch_owner(std::string_view name) {
  const auto parsed = parse_scratch(name);
  return parsed ? std::optional<pid_t>(parsed->first) : std::nullopt;
}

std::optional<std::string_view> scratch_rest(std::string_view name) {
  const auto parsed = parse_scratch(name);
  return parsed ? std::optional<std::string_view>(parsed->second) : std::nullopt;
}

namespace {

// Takes an exclusive flock on fd without waiting: false when another holds it.
bool try_work_lock(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) throw SysError(errno, path);
  }
  return true;
}

// Whether the file or folder open at fd still has a name (a clean-up may have removed
// it before its owner locked it).
bool still_named(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw SysError(errno, path);
  return st.st_nlink > 0;
}

// The regular file or folder at path opened with its lock taken (nobody else holds
// it), its kind in st; -1 when it is neither, is gone or is locked.
int take_unlocked(const std::string& path, struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  bool taken = false;
  try {
    taken = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && try_work_lock(fd, path);
  } catch (const SysError&) {
  }
  if (taken) return fd;
  ::close(fd);
  return -1;
}

// Removes everything in the folder open at fd, subfolders with what they hold, never
// following a link; false when something stays.
bool remove_contents(int fd) {
  const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // the listing closes its own
  if (listing < 0) return false;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return false;
  }
  std::vector<std::string> folders;  // removed once the listing is closed
  bool all = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (::unlinkat(fd, e->d_name, 0) == 0) continue;
    if (errno == EISDIR || errno == EPERM)
      folders.emplace_back(n);
    else
      all = false;
  }
  ::closedir(d);
  for (const std::string& name : folders) {
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      all = false;
      continue;
    }
    const bool emptied = remove_contents(sub);
    ::close(sub);
    if (!emptied || ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) all = false;
  }
  return all;
}

}  // namespace

void remove_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  remove_contents(fd);
  ::close(fd);
  ::rmdir(path.c_str());
}

bool work_unlocked(const std::string& path) {
  struct stat st{};
  const int fd = take_unlocked(path, st);
  if (fd < 0) return false;
  ::close(fd);
  return S_ISREG(st.st_mode);
}

bool remove_if_unlocked(const std::string& dir, std::string_view name) {
  if (!scratch_owner(name)) return false;
  const std::string path = dir + "/" + std::string(name);
  struct stat st{};
  const int fd = take_unlocked(path, st);
  if (fd < 0) return false;
  // Removed while its lock is held here: no owner comes back for it.
  const bool removed = S_ISDIR(st.st_mode) ? remove_contents(fd) && ::rmdir(path.c_str()) == 0
                                           : ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

size_t remove_unlocked_scratch(const std::string& dir, bool (*wanted)(std::string_view name)) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (scratch_owner(e->d_name) && (!wanted || wanted(e->d_name))) names.emplace_back(e->d_name);
  ::closedir(d);
  size_t removed = 0;
  for (const std::string& name : names)
    if (remove_if_unlocked(dir, name)) ++removed;
  return removed;
}

OwnedScratch::OwnedScratch(const std::string& dir, std::string_view tail)
    : TempFile(dir, owned_scratch_prefix(), tail) {}

void OwnedScratch::set_new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd(), 0666 & ~mask) != 0) throw SysError(errno, path());
}

LockedScratch::LockedScratch(const std::string& dir, std::string_view tail) {
  while (true) {
    file_.emplace(dir, tail);
    if (try_work_lock(file_->fd(), file_->path()) && still_named(file_->fd(), file_->path())) break;
  }
  // The lock stays with this descriptor of the same open file when the file is closed.
  lock_fd_ = ::fcntl(file_->fd(), F_DUPFD_CLOEXEC, 0);
  if (lock_fd_ < 0) throw SysError(errno, file_->path());
}

LockedScratch::~LockedScratch() {
  file_.reset();  // removed, unless renamed, while still locked
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

int LockedScratch::release_lock() {
  const int fd = lock_fd_;
  lock_fd_ = -1;
  return fd;
}

ScratchFolder::ScratchFolder(const std::string& dir, std::string_view mark) {
  while (true) {
    std::string name = dir + "/" + owned_scratch_prefix() + std::string(mark) + "XXXXXX";
    if (!::mkdtemp(name.data())) throw SysError(errno, name);
    path_ = std::move(name);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
      if (errno == ENOENT) continue;  // another clean-up took it first
      throw SysError(errno, path_);
    }
    try {
      if (try_work_lock(fd_, path_) && still_named(fd_, path_)) return;
    } catch (const SysError&) {
      ::close(fd_);
      ::rmdir(path_.c_str());
      throw;
    }
    ::close(fd_);
    fd_ = -1;
  }
}

ScratchFolder::~ScratchFolder() {
  // Emptied and removed while still locked.
  remove_contents(fd_);
  ::rmdir(path_.c_str());
  ::close(fd_);
}

}  // namespace qz7

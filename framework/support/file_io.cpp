#include "file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "errors.h"
#include "handed_output.h"
#include "interrupt.h"
#include "progress.h"

namespace qz7 {
namespace {

// A file descriptor closed when it goes out of scope.
struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

// Appends to out what fd holds, up to out.size() == n (SIZE_MAX: to the end).
void read_into(int fd, const std::string& path, size_t n, std::string& out) {
  char buf[1 << 16];
  while (out.size() < n) {
    const size_t want = std::min(sizeof buf, n - out.size());
    const ssize_t got = ::read(fd, buf, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SysError(errno, path);
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
    progress::advance_read(static_cast<uint64_t>(got));  // the bytes read count where progress is shown
  }
}

// The end of the name of a temporary file that holds its lock, which a clean-up looks for.
constexpr std::string_view kLockedTail = ".tmp";

// Takes an exclusive flock on fd without waiting: false when another holds it or the
// file system refuses locks.
bool lock_now(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return false;
  return true;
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

// How much of a destination's name a temporary file's name carries: short enough that
// the temporary name fits wherever the destination does.
constexpr size_t kMaxBase = 200;

// The name of a temporary file of dest in its folder, before its random part and tail.
std::string temp_name_head(const std::string& dest) {
  return dir_of(dest) + "/" + std::string(OWN_TEMP_MARK) + base_of(dest).substr(0, kMaxBase);
}

mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

bool locks_refused(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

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

void sync_parent_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw SysError(errno, folder);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) throw SysError(err, folder);
}

std::string read_file(const std::string& path) { return InputFile(path).read_rest(); }

std::optional<std::string> real_path(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

InputFile::InputFile(const std::string& path) : path_(path) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw SysError(errno, path);
  describe();
}

InputFile::InputFile(int fd, const std::string& path) : path_(path), fd_(fd) { describe(); }

void InputFile::describe() {
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd_);
    throw SysError(err, path_);
  }
  regular_ = S_ISREG(st.st_mode);
  size_ = regular_ && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

InputFile::~InputFile() { ::close(fd_); }

bool InputFile::read_at(uint64_t offset, size_t n, std::string& out) const {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw SysError(errno, path_);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return got == n;
}

std::string InputFile::read_rest() {
  std::string out;
  if (size_ > 0) out.reserve(static_cast<size_t>(size_));
  read_into(fd_, path_, SIZE_MAX, out);
  return out;
}

size_t InputFile::read_some(char* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) throw SysError(errno, path_);
  }
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw SysError(errno, path_);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write(std::string_view data) { write_all(fd_, data, path_); }

void OutputFile::truncate(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw SysError(errno, path_);
  if (::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) throw SysError(errno, path_);
}

void OutputFile::close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) throw SysError(errno, path_);
}

std::string read_file_prefix(const std::string& path, size_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw SysError(errno, path);
  Closer closer{fd};
  std::string out;
  read_into(fd, path, n, out);
  return out;
}

std::string read_regular_file_prefix(const std::string& path, size_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw SysError(errno, path);
  Closer closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw SysError(errno, path);
  if (!S_ISREG(st.st_mode)) throw SysError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
  std::string out;
  read_into(fd, path, n, out);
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
  if (!S_ISREG(sa.st_mode) && !S_ISBLK(sa.st_mode)) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string output_over_input(std::string_view output_text) {
  return "refusing to write the output over its own input: " + std::string(output_text);
}

void refuse_output_over_input(const std::string& input, const std::string& output, std::string_view output_text) {
  if (same_file(input, output)) throw ValueError(output_over_input(output_text));
}

void refuse_output_within(const std::string& folder, const std::string& output, std::string_view output_text) {
  struct stat out{};
  if (::stat(output.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == out.st_dev &&
        st.st_ino == out.st_ino)
      throw ValueError(output_over_input(output_text));
  }
}

std::optional<int> own_descriptor(std::string_view path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  const std::string own_proc = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (const std::string_view folder : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
                                        std::string_view(own_proc)}) {
    if (path.size() <= folder.size() || !path.starts_with(folder)) continue;
    const std::string_view digits = path.substr(folder.size());
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoi(std::string(digits));
  }
  return std::nullopt;
}

namespace {

// stat() of path, links followed; false for a path that names nothing or has a NUL.
bool stat_path(std::string_view path, struct stat& st) {
  if (path.find('\0') != std::string_view::npos) return false;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

}  // namespace

bool names_input_stream(std::string_view path) {
  struct stat st{};
  return stat_path(path, st) && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
}

bool names_output_stream(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  if (own_descriptor(path)) return true;
  struct stat st{};
  return stat_path(path, st) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

AtomicFile::AtomicFile(std::string dest) : dest_(std::move(dest)) {
  if (const std::optional<int> own = own_descriptor(dest_)) {
    fd_ = ::fcntl(*own, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) throw SysError(errno, dest_);
    struct stat open_on{};
    if (::fstat(fd_, &open_on) == 0 && S_ISREG(open_on.st_mode)) {
      const int fd = fd_;
      fd_ = -1;
      handed_ = std::make_unique<HandedOutput>(fd, dest_);
    }
    return;
  }
  struct stat st{};
  const bool exists = ::stat(dest_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw SysError(EISDIR, dest_);
  if (exists && !S_ISREG(st.st_mode)) {
    fd_ = ::open(dest_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) throw SysError(errno, dest_);
    return;
  }
  // The file the destination names, through any symbolic links.
  std::string target = dest_;
  if (exists) {
    if (auto real = real_path(dest_)) target = std::move(*real);
  }
  std::string name = temp_name_head(target);
  random_at_ = name.size();
  name += ".XXXXXX" + std::string(UNLOCKED_TEMP_TAIL);
  fd_ = ::mkostemps(name.data(), static_cast<int>(UNLOCKED_TEMP_TAIL.size()), O_CLOEXEC);
  if (fd_ < 0) throw SysError(errno, dest_);
  tmp_ = std::move(name);
  // Made under a name no clean-up looks for, and given the one a clean-up of a later
  // run looks for only once it is locked: no clean-up ever finds it unlocked. Without
  // the lock (the file system refuses it), or without that name (it is taken, or the
  // file system cannot rename without replacing), it is written where it is.
  if (lock_now(fd_)) {
    // The lock stays with this descriptor of the same open file once sync() closes fd_.
    lock_fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (lock_fd_ < 0) {
      const int err = errno;
      ::unlink(tmp_.c_str());
      ::close(fd_);
      throw SysError(err, dest_);
    }
    std::string locked = tmp_.substr(0, tmp_.size() - UNLOCKED_TEMP_TAIL.size()) + std::string(kLockedTail);
    try {
      if (rename_no_replace(tmp_, locked)) tmp_ = std::move(locked);
    } catch (const SysError&) {
    }
  }
  target_ = std::move(target);
  if (exists && S_ISREG(st.st_mode)) {
    // What a plain open() of the existing file would have kept. Changing the owner
    // needs privileges the caller may lack, and then the caller's ownership stays;
    // the mode is set after it, as chown may clear set-id bits.
    const int owned = ::fchown(fd_, st.st_uid, st.st_gid);
    static_cast<void>(owned);
    ::fchmod(fd_, st.st_mode & 07777);
  } else {
    ::fchmod(fd_, 0666 & ~current_umask());
  }
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  handed_.reset();  // its bytes taken back unless committed
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!committed_ && !tmp_.empty()) ::unlink(tmp_.c_str());  // while still locked
  tmp_.clear();
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

void AtomicFile::write(std::string_view data) {
  if (handed_)
    handed_->write(data);
  else
    write_all(fd_, data, dest_);
  written_ += data.size();
}

void AtomicFile::sync() {
  if (synced_) return;
  synced_ = true;
  if (handed_) return;  // a handed-over file stays open, to be taken back, until commit()
  const int fd = fd_;
  fd_ = -1;
  if (!tmp_.empty() && ::fsync(fd) != 0 && errno != EINVAL) {
    const int err = errno;
    ::close(fd);
    throw SysError(err, dest_);
  }
  if (::close(fd) != 0) throw SysError(errno, dest_);
}

void AtomicFile::commit() {
  // A stop that came while a descriptor's file was written ends the run with the file
  // cut back, never after its output was kept.
  if (handed_ && !committed_) check_interrupt_now();
  sync();
  if (!tmp_.empty()) {
    if (!second_name_.empty()) take_second_name();
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) throw SysError(errno, dest_);
  }
  committed_ = true;
  if (handed_) handed_->keep();
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

void AtomicFile::take_second_name() {
  // A link to the temporary file beside the second name, named as a temporary file of
  // that name with the same random part and tail, renamed over it. It is the same
  // file, so the lock that keeps every clean-up off the temporary file keeps it too.
  const std::string link = temp_name_head(second_name_) + tmp_.substr(random_at_);
  if (::link(tmp_.c_str(), link.c_str()) != 0) throw SysError(errno, second_name_);
  if (::rename(link.c_str(), second_name_.c_str()) != 0) {
    const int err = errno;
    ::unlink(link.c_str());
    throw SysError(err, second_name_);
  }
}

std::string atomic_temp_dir(const std::string& dest) {
  std::string target = dest;
  struct stat st{};
  if (::stat(dest.c_str(), &st) == 0) {
    if (auto real = real_path(dest)) target = std::move(*real);
  }
  return dir_of(target);
}

std::optional<std::string_view> atomic_temp_target(std::string_view name) {
  // OWN_TEMP_MARK + at least one character + "." + six of mkstemp's characters + kLockedTail
  constexpr size_t kRandom = 6;
  if (name.size() < OWN_TEMP_MARK.size() + 1 + 1 + kRandom + kLockedTail.size() || !name.starts_with(OWN_TEMP_MARK) ||
      !name.ends_with(kLockedTail))
    return std::nullopt;
  const size_t dot = name.size() - kLockedTail.size() - kRandom - 1;
  const std::string_view random = name.substr(dot + 1, kRandom);
  const bool made = name[dot] == '.' && std::all_of(random.begin(), random.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
  });
  if (!made) return std::nullopt;
  return name.substr(OWN_TEMP_MARK.size(), dot - OWN_TEMP_MARK.size());
}

bool is_atomic_temp_name(std::string_view name) { return atomic_temp_target(name).has_value(); }

std::vector<std::string> remove_dead_temporaries(const std::string& dir) {
  std::vector<std::string> names, removed;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (is_atomic_temp_name(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  for (const std::string& name : names) {
    const std::string path = (dir == "/" ? "" : dir) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{}, now{};
    // Removed only while its lock is held here, and only the file that was locked: no
    // writer that lives holds a temporary of that name unlocked.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_now(fd) && ::lstat(path.c_str(), &now) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino && ::unlink(path.c_str()) == 0)
      removed.push_back(path);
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

void write_file_atomic(const std::string& path, std::string_view data) {
  AtomicFile f(path);
  f.write(data);
  f.commit();
}

TempFile::TempFile(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  make(dir + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix), suffix.size());
}

void TempFile::make(std::string tmpl, size_t suffix_len) {
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  fd_ = ::mkostemps(name.data(), static_cast<int>(suffix_len), O_CLOEXEC);
  if (fd_ < 0) throw SysError(errno, tmpl);
  path_.assign(name.data());
}

TempFile::~TempFile() {
  close();
  if (!moved_) ::unlink(path_.c_str());
}

void TempFile::rename_to(const std::string& dest) {
  close();
  if (::rename(path_.c_str(), dest.c_str()) != 0) throw SysError(errno, dest);
  moved_ = true;
}

void TempFile::keep() {
  close();
  moved_ = true;
}

void TempFile::write(std::string_view data) { write_all(fd_, data, path_); }

void TempFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace qz7

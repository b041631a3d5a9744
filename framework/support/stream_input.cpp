#include "framework/support/stream_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/interrupt.h"

namespace qz7 {

namespace {

// The end of the name of the file a copy of a descriptor's stream is written to.
constexpr std::string_view kCopyTail = ".qz7stream";
constexpr size_t kRandom = 6;  // mkstemp's and mkdtemp's XXXXXX

bool random_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The number that text is whole, or nullopt (no sign, no blanks).
std::optional<long long> number_of(std::string_view text) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

// Waits until src has bytes, its end or an error to give, calling the stop check every
// 200 ms meanwhile: a stream that stays silent cannot hold off Ctrl-C or SIGTERM.
void wait_readable(int src) {
  pollfd p{src, POLLIN, 0};
  while (true) {
    const int n = ::poll(&p, 1, 200);
    if (n > 0 || (n < 0 && errno != EINTR)) return;  // a failure is the read's to report
    check_interrupt();
  }
}

// Reads src to its end into the file at dst_fd; the number of bytes. A read cut by a
// signal goes on once the stop check has let it (Ctrl-C and SIGTERM end it there).
uint64_t copy_to_end(int src, const std::string& src_name, int dst_fd, const std::string& dst_name) {
  std::vector<char> buf(size_t{1} << 20);
  uint64_t total = 0;
  while (true) {
    wait_readable(src);
    const ssize_t got = ::read(src, buf.data(), buf.size());
    if (got < 0) {
      if (errno != EINTR) throw SysError(errno, src_name);
      check_interrupt();
      continue;
    }
    if (got == 0) return total;
    write_all(dst_fd, std::string_view(buf.data(), static_cast<size_t>(got)), dst_name);
    total += static_cast<uint64_t>(got);
    check_interrupt();
  }
}

std::string base_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

bool is_stream_path(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode);
}

std::optional<int> own_descriptor_of(std::string_view path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  std::string_view rest;
  if (path.starts_with("/dev/fd/")) {
    rest = path.substr(8);
  } else if (path.starts_with("/proc/self/fd/")) {
    rest = path.substr(14);
  } else if (path.starts_with("/proc/")) {
    std::string_view tail = path.substr(6);
    const size_t slash = tail.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto pid = number_of(tail.substr(0, slash));
    if (!pid || *pid != ::getpid() || !tail.substr(slash).starts_with("/fd/")) return std::nullopt;
    rest = tail.substr(slash + 4);
  } else {
    return std::nullopt;
  }
  const auto n = number_of(rest);
  if (!n || *n > 1 << 30) return std::nullopt;
  return static_cast<int>(*n);
}

bool is_stream_copy_name(std::string_view name) {
  const auto rest = scratch_rest(name);
  if (!rest) return false;
  if (rest->starts_with(STREAM_COPY_MARK))
    return rest->size() == STREAM_COPY_MARK.size() + kRandom &&
           std::all_of(rest->begin() + STREAM_COPY_MARK.size(), rest->end(), random_char);
  return rest->size() == kRandom + kCopyTail.size() && rest->ends_with(kCopyTail) &&
         std::all_of(rest->begin(), rest->begin() + kRandom, random_char);
}

StreamCopy::StreamCopy(const std::string& path, const std::string& dir, bool in_place) {
  remove_unlocked_scratch(dir, &is_stream_copy_name);  // what runs killed outright left
  const auto fd = own_descriptor_of(path);
  if (fd && in_place) {
    // Written under a locked name, so that a run killed meanwhile leaves what the next
    // one removes; once whole, the copy takes the descriptor's place and loses its name.
    std::optional<LockedScratch> locked;
    std::optional<TempFile> unlocked;
    try {
      locked.emplace(dir, kCopyTail);
    } catch (const SysError& e) {
      if (!locks_refused(e.err)) throw;
      unlocked.emplace(dir, "qz7-", kCopyTail);
    }
    TempFile& file = locked ? static_cast<TempFile&>(locked->file()) : *unlocked;
    size_ = copy_to_end(*fd, path, file.fd(), file.path());
    Fd copy{::open(file.path().c_str(), O_RDONLY | O_CLOEXEC)};
    if (copy.fd < 0) throw SysError(errno, file.path());
    if (::dup2(copy.fd, *fd) < 0) throw SysError(errno, path);
    read_path_ = path;
    return;  // the scratch file goes with locked or unlocked
  }
  // A named stream: its copy keeps its base name (what a command shows of it, or names
  // an entry after), in a folder of this run's own.
  Fd src;
  if (fd && is_stream_path(path)) {
    src.fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);  // a socket cannot be opened by its path
  } else {
    do {
      src.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (src.fd < 0 && errno == EINTR);
  }
  if (src.fd < 0) throw SysError(errno, path);
  std::string folder;
  try {
    folder_.emplace(dir, STREAM_COPY_MARK);
    folder = folder_->path();
  } catch (const SysError& e) {
    if (!locks_refused(e.err)) throw;
    std::string made = dir + "/qz7-" + std::string(STREAM_COPY_MARK) + "XXXXXX";
    if (!::mkdtemp(made.data())) throw SysError(errno, made);
    folder = unlocked_folder_.emplace(std::move(made)).path;
  }
  read_path_ = folder + "/" + base_name(path);
  if (unlocked_folder_) unlocked_folder_->file = read_path_;
  Fd dst{::open(read_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (dst.fd < 0) throw SysError(errno, read_path_);
  size_ = copy_to_end(src.fd, path, dst.fd, read_path_);
}

StreamCopy::~StreamCopy() = default;

StreamCopy::UnlockedFolder::~UnlockedFolder() {
  if (!file.empty()) ::unlink(file.c_str());
  ::rmdir(path.c_str());
}

}  // namespace qz7

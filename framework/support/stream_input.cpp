#include "framework/support/stream_input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "framework/support/errors.h"
#include "framework/support/interrupt.h"
#include "framework/support/progress.h"

namespace qz7 {

namespace {

constexpr size_t PIECE = size_t{1} << 20;  // bytes read and written at a time
constexpr int WAIT_MS = 200;               // how long a read waits before stops are looked at again

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// (A socket named by a descriptor cannot be opened by its path: it is duplicated.)
int open_input_stream(const std::string& path) {
  if (const auto own = own_descriptor(path)) {
    const int fd = ::fcntl(*own, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw SysError(errno, path);
    return fd;
  }
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) throw SysError(errno, path);
    check_interrupt();
  }
}

namespace {

// Waits until src has something to read (or its end), looking at stops every WAIT_MS:
// a stream that stays silent cannot hold off Ctrl-C or SIGTERM.
void wait_readable(int src, const std::string& src_name) {
  pollfd p{src, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, WAIT_MS);
    if (r > 0) return;  // data, the end, or an error that read() reports
    if (r < 0 && errno != EINTR) {
      if (errno == EINVAL || errno == EPERM) return;  // a file poll cannot wait on: read() blocks instead
      throw SysError(errno, src_name);
    }
    check_interrupt();
  }
}

// Reads src to its end into the file at dst_fd, a piece at a time; the number of bytes.
uint64_t copy_to_end(int src, const std::string& src_name, int dst_fd, const std::string& dst_name) {
  std::vector<char> buf(PIECE);
  uint64_t total = 0;
  for (;;) {
    const size_t got = read_stream(src, buf.data(), buf.size(), src_name);
    if (got == 0) return total;
    write_all(dst_fd, std::string_view(buf.data(), got), dst_name);
    total += got;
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

// A read cut by a signal goes on once the stop check has let it.
size_t read_stream(int src, char* buf, size_t n, const std::string& src_name) {
  for (;;) {
    wait_readable(src, src_name);
    const ssize_t got = ::read(src, buf, n);
    if (got >= 0) {
      progress::advance_input(static_cast<uint64_t>(got));
      return static_cast<size_t>(got);
    }
    if (errno == EAGAIN) continue;
    if (errno != EINTR) throw SysError(errno, src_name);
    check_interrupt();
  }
}

std::unique_ptr<InputSpool> InputSpool::take(const std::string& path, const std::string& dir) {
  if (!names_input_stream(path)) return nullptr;
  Fd src;
  try {
    src.fd = open_input_stream(path);
  } catch (const SysError&) {
    return nullptr;  // the reader that opens it says why
  }
  return std::make_unique<InputSpool>(src.fd, path, dir);
}

InputSpool::InputSpool(int src, const std::string& src_name, const std::string& dir, std::string_view head) {
  remove_dead_run_scratch(dir);  // what runs killed outright left
  file_.emplace(dir, SPOOL_TAIL);
  // A failure removes the spool as the object goes.
  write_all(file().fd(), head, file().path());
  size_ = head.size() + copy_to_end(src, src_name, file().fd(), file().path());
  file().close();
}

StreamCopy::StreamCopy(const std::string& path, const std::string& dir, bool in_place) {
  const auto fd = own_descriptor(path);
  if (fd && in_place) {
    // Written under a locked name, so that a run killed meanwhile leaves what the next
    // one removes; once whole, the copy takes the descriptor's place and loses its name
    // as the spool goes.
    InputSpool spool(*fd, path, dir);
    Fd copy{::open(spool.path().c_str(), O_RDONLY | O_CLOEXEC)};
    if (copy.fd < 0) throw SysError(errno, spool.path());
    // The descriptor's own file comes back when the copy goes: the process's descriptors
    // are as the caller left them.
    saved_ = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0) throw SysError(errno, path);
    if (::dup2(copy.fd, *fd) < 0) {
      const int err = errno;
      ::close(saved_);
      saved_ = -1;
      throw SysError(err, path);
    }
    replaced_ = *fd;
    read_path_ = path;
    size_ = spool.size();
    return;
  }
  // A named stream: its copy keeps its base name (what a command shows of it, or names
  // an entry after), in a folder of this run's own.
  remove_dead_run_scratch(dir);  // what runs killed outright left
  Fd src;
  src.fd = fd && !names_input_stream(path) ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : open_input_stream(path);
  if (src.fd < 0) throw SysError(errno, path);
  folder_.emplace(dir, STREAM_COPY_MARK);
  read_path_ = folder_->path() + "/" + base_name(path);
  Fd dst{::open(read_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (dst.fd < 0) throw SysError(errno, read_path_);
  size_ = copy_to_end(src.fd, path, dst.fd, read_path_);
}

StreamCopy::~StreamCopy() {
  if (saved_ < 0) return;
  ::dup2(saved_, replaced_);
  ::close(saved_);
}

}  // namespace qz7

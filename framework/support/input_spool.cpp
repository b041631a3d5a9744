#include "framework/support/input_spool.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "framework/support/errors.h"
#include "framework/support/interrupt.h"

namespace qz7 {

namespace {

constexpr size_t PIECE = size_t{1} << 20;  // bytes read and written at a time
constexpr int WAIT_MS = 200;               // how long a read waits before stops are looked at again
constexpr size_t RANDOM_CHARS = 6;         // mkstemp's XXXXXX

bool random_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Opens path for reading; a FIFO waits here for its writer, with stops looked at
// whenever a signal ends the wait.
int open_input(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) throw SysError(errno, path);
    check_interrupt();
  }
}

// Waits until fd has something to read (or its end), looking at stops every WAIT_MS.
void wait_readable(int fd, const std::string& path) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, WAIT_MS);
    if (r > 0) return;  // data, the end, or an error that read() reports
    if (r < 0 && errno != EINTR) {
      if (errno == EINVAL || errno == EPERM) return;  // a file poll cannot wait on: read() blocks instead
      throw SysError(errno, path);
    }
    check_interrupt();
  }
}

// The next piece of fd into buf; 0 at the end.
size_t read_piece(int fd, const std::string& path, char* buf, size_t n) {
  for (;;) {
    wait_readable(fd, path);
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EAGAIN) continue;
    if (errno != EINTR) throw SysError(errno, path);
    check_interrupt();
  }
}

// Removes the spools that runs stopped outright left in dir, once a process.
void remove_spools_left_once(const std::string& dir) {
  static std::once_flag once;
  std::call_once(once, [&] { remove_unlocked_scratch(dir, is_spool_name); });
}

}  // namespace

InputSpool::InputSpool(const std::string& dir) {
  try {
    locked_.emplace(dir, SPOOL_TAIL);
  } catch (const SysError& e) {
    if (!locks_refused(e.err)) throw;
    unlocked_.emplace(dir, "qz7-", SPOOL_TAIL);  // the refused one is gone already
  }
}

std::unique_ptr<InputSpool> InputSpool::take(const std::string& path, const std::string& dir) {
  // A path that cannot be opened, or a folder, is left to the reader that opens it.
  std::optional<InputFile> input;
  try {
    input.emplace(open_input(path), path);
  } catch (const SysError&) {
    return nullptr;
  }
  if (input->regular()) return nullptr;
  remove_spools_left_once(dir);
  std::unique_ptr<InputSpool> spool(new InputSpool(dir));
  std::vector<char> buf(PIECE);
  // A failure removes the spool as the object goes.
  while (const size_t n = read_piece(input->fd(), path, buf.data(), buf.size())) {
    spool->file().write(std::string_view(buf.data(), n));
    spool->size_ += n;
    check_interrupt();
  }
  spool->file().close();
  return spool;
}

bool is_spool_name(std::string_view name) {
  const auto rest = scratch_rest(name);
  return rest && rest->size() == RANDOM_CHARS + SPOOL_TAIL.size() && rest->ends_with(SPOOL_TAIL) &&
         std::all_of(rest->begin(), rest->begin() + RANDOM_CHARS, random_char);
}

}  // namespace qz7

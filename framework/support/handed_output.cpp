#include "handed_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>

#include "errors.h"

namespace qz7 {

namespace {

// Where this run's bytes lie in the file, as its writes found it. Plain values, so that
// a signal handler reads one whole view.
struct Landing {
  int64_t written = 0;     // the bytes this run wrote
  int64_t from = 0;        // where the run's bytes that the file holds begin
  int64_t ours = 0;        // the run's bytes from `from` on (the stretch holds others' too unless contiguous)
  int64_t end = 0;         // where the run's last write ended
  int64_t in_flight = 0;   // the size of a write under way, whose landing is not noted yet
  bool contiguous = true;  // every write landed right where the one before ended
};

// Notes a write of n bytes that landed at offset land. A landing past the end of the
// write before means another wrote in between; one below it, that the file was cut short
// since (a rotation): only the run's bytes below the cut stay.
void note_write(Landing& l, int64_t land, int64_t n) {
  if (l.written > 0 && land != l.end) l.contiguous = false;
  if (land < l.end) l.ours = land <= l.from ? 0 : std::min(l.ours, land - l.from);
  if (l.ours == 0) l.from = land;
  l.ours += n;
  l.end = land + n;
  l.written += n;
}

// Appends the decimal digits of v at p (async-signal-safe).
char* put_number(char* p, uint64_t v) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* put_text(char* p, const char* end, const char* text) {
  while (*text && p < end) *p++ = *text++;
  return p;
}

// The one line that says which bytes of the run stay, written straight to standard
// error (async-signal-safe: no allocation, no stdio).
void say_kept(const char* name, int64_t kept, int64_t from, const char* why) {
  char line[512];
  char* const end = line + sizeof line - 1;
  char* p = put_text(line, end, "note: ");
  p = put_number(p, static_cast<uint64_t>(kept));
  p = put_text(p, end, kept == 1 ? " byte this run wrote stays in " : " bytes this run wrote stay in ");
  p = put_text(p, end - 64, name);  // room kept for the offset and the reason's start
  p = put_text(p, end, " from offset ");
  p = put_number(p, static_cast<uint64_t>(from));
  p = put_text(p, end, ": ");
  p = put_text(p, end, why);
  *p++ = '\n';
  for (const char* out = line; out < p;) {
    const ssize_t n = ::write(STDERR_FILENO, out, static_cast<size_t>(p - out));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out += n;
  }
}

// The rule every failed or stopped run follows for a file handed over through fd, which
// held `held` bytes when the run began and whose writes landed as l says. Only
// async-signal-safe calls.
void take_back_stretch(int fd, const char* name, int64_t held, Landing l) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  const int64_t size = st.st_size;
  // A write under way when a signal came has almost surely landed whole (a regular
  // file's write is not cut short by a signal): counted when the file holds room for it.
  if (l.in_flight > 0 && size >= l.end + l.in_flight) note_write(l, l.end, l.in_flight);
  if (l.written == 0) return;  // nothing of this run's to take back
  // The file ends with exactly what this run wrote: its size is where the run's first
  // write landed (the start) plus the bytes written, and nobody wrote among them.
  if (l.contiguous && size == l.end) {
    // The window between the size looked up and the cut is two system calls wide;
    // another writer's append within it cannot be told from none.
    if (::ftruncate(fd, l.from) == 0) {
      ::lseek(fd, l.from, SEEK_SET);
      return;
    }
    say_kept(name, l.ours, l.from, "the file could not be cut back");
  } else {
    const int64_t kept = size >= l.end ? l.ours : size <= l.from ? 0 : std::min(l.ours, size - l.from);
    // A descriptor at an offset inside the file (`1<> f`) wrote over what the file held.
    const bool within = l.contiguous && size > l.end && held > l.from;
    if (kept > 0)
      say_kept(name, kept, l.from,
               within ? "they overwrote bytes the file held before the run"
                      : "another program changed the file during the run");
  }
  ::lseek(fd, 0, SEEK_END);
}

}  // namespace

// The landing of one handed-over file's writes where a stop signal's handler reads it:
// one of a fixed number of slots, or one of the object's own that only the unwinding sees.
struct OwnStretch {
  std::atomic<int> fd{-1};  // -1: not pending
  int64_t held = 0;         // the file's size when the run began
  char name[128] = {};
  // Two views: the writer fills the one not current, then makes it current, so that a
  // handler that interrupts it reads a whole view.
  Landing views[2];
  std::atomic<int> current{0};
  bool used = false;  // a slot taken; guarded by registry_mu

  void start(int64_t at, int64_t size) {
    held = size;
    Landing l;
    l.from = l.end = at;
    views[0] = views[1] = l;
  }
  void publish(const Landing& l) {
    const int next = 1 - current.load(std::memory_order_relaxed);
    views[next] = l;
    current.store(next, std::memory_order_release);
  }
  Landing view() const { return views[current.load(std::memory_order_acquire)]; }
};

namespace {

constexpr size_t kSlots = 64;  // more files at once are taken back on unwinding only
OwnStretch slots[kSlots];

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kStopCount = std::size(kStopSignals);

extern "C" void take_back_and_end(int sig) {
  for (OwnStretch& s : slots) {
    const int fd = s.fd.load();
    if (fd >= 0) take_back_stretch(fd, s.name, s.held, s.view());
  }
  // Installed with SA_RESETHAND and SA_NODEFER: the default action is back, and ends
  // the process now.
  ::raise(sig);
}

std::mutex registry_mu;
size_t pending_count = 0;                  // guarded by registry_mu
struct sigaction before_ours[kStopCount];  // guarded by registry_mu
bool installed[kStopCount] = {};           // guarded by registry_mu

// A free slot, made pending for fd, or nullptr when every slot is taken. The handler is
// installed for each stop signal whose action is the default while any slot is pending.
OwnStretch* take_slot(int fd, int64_t at, int64_t size, const std::string& name) {
  std::lock_guard<std::mutex> lock(registry_mu);
  OwnStretch* const slot =
      std::find_if(std::begin(slots), std::end(slots), [](const OwnStretch& s) { return !s.used; });
  if (slot == std::end(slots)) return nullptr;
  slot->used = true;
  const size_t n = std::min(name.size(), sizeof slot->name - 1);
  std::copy_n(name.data(), n, slot->name);
  slot->name[n] = '\0';
  slot->start(at, size);
  slot->fd.store(fd);
  if (pending_count++ == 0) {
    for (size_t s = 0; s < kStopCount; ++s) {
      struct sigaction now{};
      if (::sigaction(kStopSignals[s], nullptr, &now) != 0) continue;
      if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) continue;
      struct sigaction ours{};
      ours.sa_handler = take_back_and_end;
      sigemptyset(&ours.sa_mask);
      ours.sa_flags = SA_RESETHAND | SA_NODEFER;
      if (::sigaction(kStopSignals[s], &ours, &before_ours[s]) == 0) installed[s] = true;
    }
  }
  return slot;
}

// Makes slot free again; the last one puts the stop signals' actions back, unless
// another handler has been set meanwhile.
void free_slot(OwnStretch* slot) {
  std::lock_guard<std::mutex> lock(registry_mu);
  slot->fd.store(-1);
  slot->used = false;
  if (--pending_count > 0) return;
  for (size_t s = 0; s < kStopCount; ++s) {
    if (!installed[s]) continue;
    installed[s] = false;
    struct sigaction now{};
    if (::sigaction(kStopSignals[s], nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
        now.sa_handler == take_back_and_end)
      ::sigaction(kStopSignals[s], &before_ours[s], nullptr);
  }
}

}  // namespace

HandedOutput::HandedOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  // A descriptor opened to append (a shell's >>) writes at the file's end whatever its
  // offset, which stays where it was (0 after the opening) until a write.
  const int flags = ::fcntl(fd_, F_GETFL);
  struct stat st{};
  off_t at = -1;
  if (flags >= 0 && ::fstat(fd_, &st) == 0) at = (flags & O_APPEND) ? st.st_size : ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) {
    const int err = errno;
    ::close(fd_);
    throw SysError(err, name_);
  }
  stretch_ = take_slot(fd_, at, st.st_size, name_);
  if (!stretch_) {
    own_ = std::make_unique<OwnStretch>();
    own_->start(at, st.st_size);
    stretch_ = own_.get();
  }
}

HandedOutput::~HandedOutput() {
  take_back();
  release();
  if (fd_ >= 0) ::close(fd_);
}

void HandedOutput::release() {
  if (stretch_ && stretch_ != own_.get()) free_slot(stretch_);
  stretch_ = nullptr;
}

void HandedOutput::write(std::string_view data) {
  Landing l = stretch_->view();
  while (!data.empty()) {
    l.in_flight = static_cast<int64_t>(data.size());
    stretch_->publish(l);
    const ssize_t n = ::write(fd_, data.data(), data.size());
    l.in_flight = 0;
    if (n < 0) {
      const int err = errno;
      stretch_->publish(l);
      if (err == EINTR) continue;
      throw SysError(err, name_);
    }
    // Where the write landed: an appended one at the file's end as it was then, another
    // at the offset, which others that share it may have moved. The offset after it tells.
    const off_t after = ::lseek(fd_, 0, SEEK_CUR);
    note_write(l, after >= n ? after - n : l.end, n);
    stretch_->publish(l);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void HandedOutput::keep() {
  release();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw SysError(errno, name_);
}

void HandedOutput::take_back() {
  if (!stretch_) return;
  take_back_stretch(fd_, name_.c_str(), stretch_->held, stretch_->view());
  // Nothing is left to take back, should a stop signal come before the slot is free.
  stretch_->publish(Landing{});
}

}  // namespace qz7

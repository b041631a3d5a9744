#include "framework/support/ledger_turn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "framework/support/errors.h"
#include "framework/support/file_io.h"

namespace qz7 {

namespace {

// Takes the lock of kind (LOCK_EX, LOCK_SH) on fd, waiting for its holder: false when
// the file system refuses locks.
bool take_lock(int fd, int kind, const std::string& path) {
  while (::flock(fd, kind) != 0) {
    if (errno == EINTR) continue;
    if (locks_refused(errno)) return false;
    throw SysError(errno, path);
  }
  return true;
}

// Whether the file open at fd is still the one named path (not removed, not replaced
// by a rename while its opener waited for the lock).
bool still_at(int fd, const std::string& path) {
  struct stat open{}, named{};
  if (::fstat(fd, &open) != 0) throw SysError(errno, path);
  return open.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

// What follows the first from bytes of the file open at fd.
std::string read_after(int fd, off_t from, const std::string& path) {
  std::string out;
  char buf[65536];
  for (off_t at = from;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysError(errno, path);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// Cuts a torn tail off the file open at fd (locked exclusively) and syncs the cut.
void cut_torn_tail(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw SysError(errno, path);
  // Read back from the end, a block at a time, to the last line end.
  char buf[4096];
  for (off_t end = st.st_size; end > 0;) {
    const off_t at = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const ssize_t n = ::pread(fd, buf, static_cast<size_t>(end - at), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SysError(errno, path);
    if (n != end - at) throw SysError(EIO, path);  // shorter than its size: changed under the lock
    const size_t keep = whole_lines(std::string_view(buf, static_cast<size_t>(n))).size();
    if (keep == static_cast<size_t>(n) && end == st.st_size) return;  // ends with a line end
    if (keep > 0 || at == 0) {
      if (::ftruncate(fd, at + static_cast<off_t>(keep)) != 0) throw SysError(errno, path);
      if (::fsync(fd) != 0 && errno != EINVAL) throw SysError(errno, path);
      return;
    }
    end = at;
  }
}

}  // namespace

std::string_view whole_lines(std::string_view bytes) {
  const size_t last = bytes.find_last_of("\n\r");
  return last == std::string_view::npos ? std::string_view() : bytes.substr(0, last + 1);
}

LedgerTurn::LedgerTurn(const std::string& path, bool in_place) : path_(path) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  while (true) {
    fd_ = ::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    created_ = fd_ >= 0;
    if (fd_ < 0) {
      if (errno != EEXIST) throw SysError(errno, path_);
      fd_ = ::open(path_.c_str(), kFlags);
      if (fd_ < 0 && errno == ENOENT) continue;  // removed between the two opens
      if (fd_ < 0) throw SysError(errno, path_);
    }
    try {
      // Without the lock, another writer may be part way through its line: its tail
      // stays.
      if (!take_lock(fd_, LOCK_EX, path_)) return;
      if (still_at(fd_, path_)) {
        if (in_place) cut_torn_tail(fd_, path_);
        return;
      }
    } catch (...) {
      ::close(fd_);
      throw;
    }
    ::close(fd_);
  }
}

LedgerTurn::~LedgerTurn() {
  // A ledger this turn created and nothing was written to (the write failed) goes
  // again, while it is still locked.
  struct stat st{};
  try {
    if (created_ && ::fstat(fd_, &st) == 0 && st.st_size == 0 && still_at(fd_, path_)) ::unlink(path_.c_str());
  } catch (const SysError&) {
  }
  ::close(fd_);  // drops the lock
}

std::string LedgerTurn::read_from(off_t from) const { return read_after(fd_, from, path_); }

struct stat LedgerTurn::status() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) throw SysError(errno, path_);
  return st;
}

void LedgerTurn::append(std::string_view bytes) {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) throw SysError(errno, path_);
  try {
    write_all(fd_, bytes, path_);
  } catch (const SysError&) {
    // The write's error is the one to report, whether or not the cut succeeds.
    static_cast<void>(::ftruncate(fd_, st.st_size));
    throw;
  }
  if (::fsync(fd_) != 0 && errno != EINVAL) {
    // Not synced is not written: the caller is told it failed, so the line goes again.
    const int err = errno;
    static_cast<void>(::ftruncate(fd_, st.st_size));
    throw SysError(err, path_);
  }
  if (created_) {
    sync_parent_folder(path_);
    created_ = false;
  }
}

LedgerReader::LedgerReader(const std::string& path) : path_(path) {
  // Non-blocking: a FIFO at path is no ledger to wait for.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw SysError(errno, path_);
  try {
    take_lock(fd_, LOCK_SH, path_);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

LedgerReader::~LedgerReader() { ::close(fd_); }

std::string LedgerReader::read_from(off_t from) const { return read_after(fd_, from, path_); }

struct stat LedgerReader::status() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) throw SysError(errno, path_);
  return st;
}

bool read_ledger_file(const std::string& path, std::string& bytes, struct stat* st) {
  std::optional<LedgerReader> reader;
  try {
    reader.emplace(path);
  } catch (const SysError& e) {
    if (e.err == ENOENT) return false;
    throw;
  }
  bytes = reader->read_from(0);
  bytes.resize(whole_lines(bytes).size());
  if (st) *st = reader->status();
  return true;
}

}  // namespace qz7

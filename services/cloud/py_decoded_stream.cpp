#include "services/cloud/py_decoded_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "framework/pybridge/io.h"
#include "framework/support/errors.h"

namespace qz7::cloud::py {

namespace {

constexpr size_t PIECE = size_t{64} << 10;
// A thread the system cannot start now (short of memory) is asked for again this often,
// this many times, before the read fails.
constexpr auto THREAD_RETRY = std::chrono::milliseconds(100);
constexpr int THREAD_TRIES = 50;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

DecodedStream::~DecodedStream() {
  if (!running_) return;
  if (PyGILState_Check()) {
    py::gil_scoped_release nogil;
    stop(true);
  } else {
    stop(true);
  }
}

void DecodedStream::start() {
  if (::pipe2(decoded_, O_CLOEXEC) != 0) throw SysError(errno, "pipe");
  if (::pipe2(reply_, O_CLOEXEC) != 0) {
    const int err = errno;
    close_fd(decoded_[0]);
    close_fd(decoded_[1]);
    throw SysError(err, "pipe");
  }
  passed_ = 0;
  stalled_ = false;
  ending_ = false;
  whole_ = false;
  try {
    decoder_ = std::thread([this, out = decoded_[1]] {
      try {
        const QuietDecoding quiet;  // as the request it serves
        py::gil_scoped_acquire gil;
        try {
          whole_ = store_.decode_into(version_, qz7::py::fs_str("/proc/self/fd/" + std::to_string(out)),
                                      [this] { return !ending_.load(); });
        } catch (py::error_already_set&) {
        }
      } catch (const std::exception&) {
      }
      ::close(out);
    });
  } catch (...) {
    for (int* fd : {&decoded_[0], &decoded_[1], &reply_[0], &reply_[1]}) close_fd(*fd);
    throw;
  }
  try {
    relay_ = std::thread([this, in = decoded_[0], out = reply_[1]] { relay(in, out); });
  } catch (...) {
    // The decode is called off: its pipe has no reader.
    ending_ = true;
    close_fd(decoded_[0]);
    decoder_.join();
    for (int* fd : {&reply_[0], &reply_[1]}) close_fd(*fd);
    decoded_[1] = -1;  // closed by the decoder
    throw;
  }
  running_ = true;
}

void DecodedStream::relay(int in, int out) {
  try {
    std::string piece(PIECE, '\0');
    const int idle_ms = static_cast<int>(std::min<int64_t>(store_.reader_idle().count(), INT32_MAX));
    uint64_t relayed = 0;  // of the decode's bytes, those the reader's pipe took
    bool open = true;
    while (open) {
      // What the decode writes, unless the reader has gone meanwhile (the write end of
      // its pipe then reports an error).
      pollfd p[2] = {{in, POLLIN, 0}, {out, 0, 0}};
      const int ready = ::poll(p, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (p[1].revents & (POLLERR | POLLHUP))) break;
      const ssize_t got = ::read(in, piece.data(), piece.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      size_t off = 0;
      while (off < static_cast<size_t>(got)) {
        pollfd w{out, POLLOUT, 0};
        const int room = ::poll(&w, 1, idle_ms);
        if (room < 0 && errno == EINTR) continue;
        if (room == 0) {
          // The reader took nothing for the limit: what it has not had goes into a copy
          // of its own while the decode runs to its end, or the decode ends here.
          stalled_ = true;
          close_fd(out);
          (void)keep_rest(in, std::string_view(piece.data() + off, static_cast<size_t>(got) - off), relayed);
        }
        if (room <= 0 || !(w.revents & POLLOUT)) {
          open = false;
          break;
        }
        const ssize_t put = ::write(out, piece.data() + off, static_cast<size_t>(got) - off);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
          open = false;
          break;
        }
        off += static_cast<size_t>(put);
        relayed += static_cast<uint64_t>(put);
      }
    }
  } catch (const std::exception&) {
    // No memory for the relay's piece: the decode ends as for a gone reader.
  }
  // The decode fails on its closed pipe (unless it ended) and gives its share back.
  ::close(in);
  if (out >= 0) ::close(out);
}

bool DecodedStream::keep_rest(int in, std::string_view first, uint64_t from) {
  if (!version_.size || from > *version_.size) return false;
  std::shared_ptr<ReaderCopy> copy = store_.reader_copy(*version_.size - from);
  if (!copy || !copy->append(first)) return false;
  std::string piece(PIECE, '\0');
  while (!ending_.load()) {
    const ssize_t got = ::read(in, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) {
      rest_ = std::move(copy);
      kept_from_ = from;
      return true;
    }
    if (!copy->append(std::string_view(piece.data(), static_cast<size_t>(got)))) return false;
  }
  return false;
}

void DecodedStream::stop(bool abandon) {
  if (abandon) ending_ = true;
  close_fd(reply_[0]);
  relay_.join();
  decoder_.join();
  decoded_[0] = decoded_[1] = reply_[1] = -1;  // closed by the threads
  running_ = false;
  // The copy serves the reader only when it holds the whole rest of a whole decode from
  // where the reader is.
  if (rest_ && !abandon && whole_ && kept_from_ == passed_ && at_ == passed_) kept_ = std::move(rest_);
  rest_.reset();
}

size_t DecodedStream::read(char* into, size_t n) {
  std::string dropped;
  while (true) {
    if (kept_) {
      if (const std::optional<size_t> got = kept_->read(at_ - kept_from_, into, n)) {
        at_ += *got;
        return *got;
      }
      kept_.reset();  // taken back for a write: decoded again from where the reader is
    }
    for (int tries = 1; !running_; ++tries) {
      try {
        start();
      } catch (const std::system_error& e) {
        // No thread to spare now: asked for again while the memory may come back.
        if (e.code() != std::errc::resource_unavailable_try_again || tries >= THREAD_TRIES) throw;
        std::this_thread::sleep_for(THREAD_RETRY);
      }
    }
    bool ended = false;
    // The bytes the reader has had, again: read and dropped.
    while (!ended && passed_ < at_) {
      if (dropped.empty()) dropped.resize(PIECE);
      const ssize_t got = ::read(reply_[0], dropped.data(), std::min<uint64_t>(dropped.size(), at_ - passed_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) ended = true;
      else passed_ += static_cast<uint64_t>(got);
    }
    while (!ended) {
      const ssize_t got = ::read(reply_[0], into, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      passed_ += static_cast<uint64_t>(got);
      at_ += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
    // The decode ended, or handed the rest to a copy of the reader's own: go on from
    // the copy, or start again where the reader is when it was ended for a pause.
    const bool again = stalled_;
    stop(false);
    if (!again && !kept_) return 0;
  }
}

}  // namespace qz7::cloud::py

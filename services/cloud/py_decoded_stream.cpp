#include "services/cloud/py_decoded_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "framework/pybridge/io.h"
#include "framework/support/errors.h"

namespace qz7::cloud::py {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

DecodedStream::~DecodedStream() {
  if (!running_) return;
  if (PyGILState_Check()) {
    py::gil_scoped_release nogil;
    stop();
  } else {
    stop();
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
  running_ = true;
  decoder_ = std::thread([this, out = decoded_[1]] {
    {
      const QuietDecoding quiet;  // as the request it serves
      py::gil_scoped_acquire gil;
      try {
        whole_ = store_.decode_into(version_, qz7::py::fs_str("/proc/self/fd/" + std::to_string(out)),
                                    [this] { return !ending_.load(); });
      } catch (py::error_already_set&) {
      } catch (const std::exception&) {
      }
    }
    ::close(out);
  });
  relay_ = std::thread([this, in = decoded_[0], out = reply_[1]] {
    std::string piece(size_t{64} << 10, '\0');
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
        const int room = ::poll(&w, 1, STALL_LIMIT_MS);
        if (room < 0 && errno == EINTR) continue;
        if (room == 0) stalled_ = true;  // the reader took nothing for the limit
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
      }
    }
    // The decode fails on its closed pipe and gives its share back.
    ::close(in);
    ::close(out);
  });
}

void DecodedStream::stop() {
  ending_ = true;
  close_fd(reply_[0]);
  relay_.join();
  decoder_.join();
  decoded_[0] = decoded_[1] = reply_[1] = -1;  // closed by the threads
  running_ = false;
}

size_t DecodedStream::read(char* into, size_t n) {
  std::string dropped;
  while (true) {
    if (!running_) start();
    bool ended = false;
    // The bytes the reader has had, again: read and dropped.
    while (!ended && passed_ < at_) {
      if (dropped.empty()) dropped.resize(size_t{64} << 10);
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
    // The decode ended: start again where the reader is when it was ended for a stall.
    const bool again = stalled_;
    stop();
    if (!again) return 0;
  }
}

}  // namespace qz7::cloud::py

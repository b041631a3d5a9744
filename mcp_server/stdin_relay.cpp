#include "mcp_server/stdin_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace qz7::mcp {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits until fd is ready for events or a byte waits at end_fd: true for fd.
bool wait_for(int fd, short events, int end_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {end_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

StdinRelay::StdinRelay() {
  client_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (client_ < 0) return;
  int to_server[2], ending[2];
  if (::pipe2(to_server, O_CLOEXEC) != 0) {
    close_fd(client_);
    return;
  }
  if (::pipe2(ending, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(to_server[0]);
    ::close(to_server[1]);
    close_fd(client_);
    return;
  }
  // The thread waits for room in the pipe beside the end byte, never inside a write.
  ::fcntl(to_server[1], F_SETFL, O_NONBLOCK);
  ::dup2(to_server[0], 0);
  ::close(to_server[0]);
  to_server_ = to_server[1];
  end_read_ = ending[0];
  end_write_ = ending[1];

  // A thread starts with the signal mask of the one that starts it.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  try {
    thread_ = std::thread([this] { relay(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::dup2(client_, 0);
    for (int* fd : {&client_, &to_server_, &end_read_, &end_write_}) close_fd(*fd);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

StdinRelay::~StdinRelay() {
  end();
  if (thread_.joinable()) thread_.join();
  close_fd(end_read_);
  close_fd(end_write_);
  if (client_ >= 0) ::dup2(client_, 0);
  close_fd(client_);
}

void StdinRelay::end() {
  if (end_write_ < 0) return;
  const char byte = 1;
  // A full pipe already holds the request.
  [[maybe_unused]] const ssize_t n = ::write(end_write_, &byte, 1);
}

void StdinRelay::relay() {
  char buffer[1 << 16];
  while (wait_for(client_, POLLIN, end_read_)) {
    const ssize_t n = ::read(client_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n) && wait_for(to_server_, POLLOUT, end_read_)) {
      const ssize_t w = ::write(to_server_, buffer + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (w < 0) break;
      done += static_cast<std::size_t>(w);
    }
    if (done < static_cast<std::size_t>(n)) break;
  }
  close_fd(to_server_);
}

}  // namespace qz7::mcp

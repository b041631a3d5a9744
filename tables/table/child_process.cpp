#include "tables/table/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>

#include "framework/support/errors.h"

extern char** environ;

namespace qz7::table {

namespace {

constexpr size_t kChunk = 1 << 16;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends are above the standard descriptors (so the child's dup2 onto 1
// and 2 never meets one of them) and closed on exec.
void make_pipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) throw SysError(errno, "pipe");
  for (int i = 0; i < 2; ++i) {
    if (ends[i] > 2) continue;
    const int high = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(ends[i]);
    ends[i] = high;
    if (high < 0) {
      close_fd(ends[1 - i]);
      throw SysError(err, "pipe");
    }
  }
}

// In the child between fork and exec: only calls that are safe after a fork of a
// threaded process. Never returns.
[[noreturn]] void exec_child(char* const argv[], pid_t parent, int out, int err, int report) {
#if defined(__linux__)
  // Killed with the writer. The writer may have ended before the call: then the child
  // has been handed to another parent already, and stops here.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The interpreter ignores these; a new program starts with the defaults.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    const int e = errno;
    [[maybe_unused]] const ssize_t n = ::write(report, &e, sizeof e);
    ::_exit(127);
  }
#if defined(SYS_close_range)
  // No descriptor of the writer beyond the standard three reaches the new program.
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
#endif
  ::execve(argv[0], argv, environ);
  const int e = errno;
  [[maybe_unused]] const ssize_t n = ::write(report, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  try {
    make_pipe(out);
    make_pipe(err);
    make_pipe(report);
  } catch (...) {
    for (int* p : {out, err, report}) close_fd(p[0]), close_fd(p[1]);
    throw;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(args.data(), parent, out[1], err[1], report[1]);
  const int fork_errno = errno;
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (pid < 0) {
    close_fd(report[0]);
    close_fd(out_fd_);
    close_fd(err_fd_);
    throw SysError(fork_errno, argv.empty() ? std::string() : argv[0]);
  }
  pid_ = pid;

  // The report pipe closes on exec; an errno on it means the program did not start.
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    wait();
    close_fd(out_fd_);
    close_fd(err_fd_);
    throw SysError(exec_errno, argv[0]);
  }
}

ChildProcess::~ChildProcess() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (!reaped_) kill();
}

bool ChildProcess::collect(int timeout_ms) {
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[2];
    int* owners[2];
    std::string* sinks[2];
    nfds_t n = 0;
    if (out_fd_ >= 0) fds[n] = {out_fd_, POLLIN, 0}, owners[n] = &out_fd_, sinks[n++] = &out_;
    if (err_fd_ >= 0) fds[n] = {err_fd_, POLLIN, 0}, owners[n] = &err_fd_, sinks[n++] = &err_;
    const int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) return false;
      throw SysError(errno, "poll");
    }
    if (ready == 0) return false;
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      char buf[kChunk];
      const ssize_t got = ::read(*owners[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(*owners[i]);
      }
    }
  }
  return true;
}

int ChildProcess::wait() {
  if (reaped_) return status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) {
      reaped_ = true;
      status_ = -SIGKILL;
      return status_;
    }
  }
  reaped_ = true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1;
  return status_;
}

void ChildProcess::kill() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  wait();
}

}  // namespace qz7::table

// The child process that encodes a segment: started with its output captured, bound
// to the writer's life.
//
// The child runs in a process group of its own, so a Ctrl-C meant for the writer does
// not stop it (the writer decides: it waits, or it kills the child), and it is killed
// (SIGKILL) when the thread that started it ends, so a writer that is killed never
// leaves a child behind that goes on writing into the table.
//
// No Python here: the calls may run with the interpreter's lock released.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qz7::table {

class ChildProcess {
 public:
  // Starts argv[0] (a path; the search path is not used) with the arguments argv, the
  // process's environment, working folder and standard input; standard output and
  // standard error go to pipes. SysError with the errno of the failed start (ENOENT for
  // a missing executable) when it cannot run.
  explicit ChildProcess(const std::vector<std::string>& argv);
  // A child still running is killed and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Collects output for up to timeout_ms milliseconds (-1: no limit); true once both
  // pipes are closed, that is, once the child has ended (or closed them). A signal
  // that interrupts the wait ends it early, so the caller can look at it.
  bool collect(int timeout_ms);
  // Waits for the child to end; its exit status, or -N when signal N ended it.
  int wait();
  // Kills the child (SIGKILL) and reaps it.
  void kill();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace qz7::table

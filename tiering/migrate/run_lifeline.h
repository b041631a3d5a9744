// The tie between a run and its worker processes: a pipe that nothing is ever written
// to, whose write end only the run holds. Its read end, handed to every worker, comes to
// its end exactly when the run has ended, however it ended (SIGKILL included) and
// whatever process started the worker (the run itself, a fork server, a fresh
// interpreter), which the worker's parent process cannot tell.
#pragma once

namespace qz7::migrate {

class RunLifeline {
 public:
  // Both ends closed on exec, so that no program the run starts holds the write end.
  // Throws SysError when no pipe can be made.
  RunLifeline();
  // Closes both ends: the workers' read ends come to their end.
  ~RunLifeline();
  RunLifeline(const RunLifeline&) = delete;
  RunLifeline& operator=(const RunLifeline&) = delete;

  // The read end, for a worker: stays owned by this object.
  int watched_end() const { return watched_; }
  // The write end's descriptor number in the run, which a worker forked from the run
  // holds too until it lets go of it (let_go_of_held_end).
  int held_end() const { return held_; }

 private:
  int watched_ = -1, held_ = -1;
};

// A descriptor of the calling process's own for the open file of fd, closed on exec: to
// hand on, or to keep whatever becomes of fd. Throws SysError.
int copy_descriptor(int fd);

// In a worker: closes descriptor held when it is the write end of watched's pipe (a
// worker forked from the run inherits it, and would otherwise keep its own lifeline
// alive); any other descriptor of that number (a worker started afresh) stays as it is.
void let_go_of_held_end(int watched, int held);

// Blocks until the read end watched comes to its end: every holder of the write end
// has closed it or ended. Returns false, at once, when watched cannot be watched (it is
// no open descriptor).
bool wait_for_run_end(int watched);

}  // namespace qz7::migrate

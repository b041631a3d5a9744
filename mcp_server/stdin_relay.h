// The server's standard input as a pipe the process owns, so that a stop can end it.
#pragma once

#include <thread>

namespace qz7::mcp {

// While it lives, descriptor 0 is the read end of a pipe that a thread of its own fills
// with what the client sends on the real standard input. A read of descriptor 0 that
// nothing would interrupt (the server library reads on a worker thread, which a
// signal never wakes) so sees the end of its input when end() is called, as it would
// when the client closed it: whatever was already passed on is read first.
//
// The client's input reaching its end or failing ends the pipe too. The thread never
// takes the stop signals (SIGINT, SIGTERM, SIGHUP), so that they reach the thread that
// acts on them. When the real standard input is not open, nothing changes and end()
// does nothing. Destroying it ends the relay, joins the thread and puts the real
// standard input back on descriptor 0.
// REQUIRES: nothing reads descriptor 0 through a buffer of its own filled before.
class StdinRelay {
 public:
  StdinRelay();
  ~StdinRelay();
  StdinRelay(const StdinRelay&) = delete;
  StdinRelay& operator=(const StdinRelay&) = delete;

  // Ends the pipe: its reader sees the end of input once it has read what was passed
  // on. Thread-safe; async-signal-safe; more calls do nothing.
  void end();

 private:
  void relay();

  int client_ = -1;        // the real standard input, moved off descriptor 0
  int to_server_ = -1;     // write end of the pipe on descriptor 0 (the thread's)
  int end_read_ = -1;      // a byte here ends the relay
  int end_write_ = -1;
  std::thread thread_;
};

}  // namespace qz7::mcp

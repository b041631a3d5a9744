// What the compression path asks of the program that runs it: where its report lines
// go, how a request to stop reaches it, and which errors are such requests.
//
// The compression path (memory_plan.h, framed_compress.h, raw_bounded.h,
// queryable_bounded.h, bounded_compress.h) is plain C++ that runs without the
// interpreter; a binding gives it a Host that prints through sys.stdout and runs the
// interpreter's signal handlers.
#pragma once

#include <chrono>
#include <exception>
#include <string>

#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/threads.h"

namespace qz7::pipeline {

class Host {
 public:
  virtual ~Host() = default;
  // Prints one line of a report (the program's standard output).
  virtual void say(const std::string& line) = 0;
  // Acts on a request to stop (an interrupt, a signal that ends the command) by
  // throwing what the program raises for it. Called between steps.
  virtual void check_stop() = 0;
  // Whether error is such a request or an exit of the program: no step holds it back
  // behind the work before it, as it holds back the errors of the work it reads ahead.
  virtual bool is_stop(const std::exception_ptr& error) const = 0;
};

// A Host that prints nothing and is never stopped (plain C++ callers).
class QuietHost : public Host {
 public:
  void say(const std::string&) override {}
  void check_stop() override {}
  bool is_stop(const std::exception_ptr&) const override { return false; }
};

// A reconstruction that differs from its input: what() is the line the program prints
// before it ends with status 2 (for compress, nothing has been written then).
struct ReconstructionMismatch : Error {
  using Error::Error;
};
inline constexpr const char* MISMATCH_LINE = "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch";

// host.check_stop() at most every 100 ms: for loops over small pieces.
class StopPoll {
 public:
  explicit StopPoll(Host& host) : host_(host) {}
  void operator()();

 private:
  Host& host_;
  std::chrono::steady_clock::time_point next_{};
};

// Waits for work beside the caller while host.check_stop() runs every 50 ms (a stop
// propagates at once: the Task, destroyed on the way out, calls its work off), then
// Task::finish(): rethrows what the work threw, or runs here work that got no thread.
void finish_task(Task& task, Host& host);

// The end of every writer: flushes the file, checks for a stop, then renames it over
// its destination. A stop leaves the destination as it was (the temporary file goes
// with the AtomicFile).
void commit(AtomicFile& file, Host& host);

// The end of a decoder that checks its output as it writes it: commit() when the
// digest matched, else the output discarded at once, before the report that follows
// (standard error may be that very file, `>> f 2>&1`).
void commit_if(bool match, AtomicFile& file, Host& host);

// Refuses an output that names the same existing file as its input: ContainerError
// "refusing to write the output over its own input: <output as given>".
void refuse_same_file(const std::string& input, const std::string& output, const std::string& output_text);

}  // namespace qz7::pipeline

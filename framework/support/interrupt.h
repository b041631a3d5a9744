// Stops of long work that runs without the interpreter: a check that the layer above
// installs (the bindings run the interpreter's signal handlers there), called between
// the pieces of long loops, so that Ctrl-C or SIGTERM is acted on within a piece; and
// the calling off of one thread's work (CancelScope), which the same checks act on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace qz7 {

// Installs check (nullptr: none). What it throws propagates out of the loop that
// called check_interrupt(); it must be cheap when there is nothing to do. Set once,
// while a module loads.
void set_interrupt_check(void (*check)());

// Throws Cancelled when the work of the calling thread is called off (CancelScope),
// then calls the installed check, if any.
void check_interrupt();

// check_interrupt() for the last check before a result is committed, so that a stop
// that came during the work ends it rather than follows its result: the installed
// check does its work even when it did it a moment ago (one that otherwise runs at
// most so often asks interrupt_check_forced()).
void check_interrupt_now();

// Whether the calling thread is in check_interrupt_now().
bool interrupt_check_forced();

// A look for a stop (check_interrupt()) every few thousand calls, for the passes of
// long loops over many small items (the lines, records or cells of an input in memory):
// such a pass answers a stop within a fraction of a second, for a counter per item.
// What check_interrupt() throws propagates from the call. One per loop or pass; not
// thread-safe.
class StopCheck {
 public:
  void operator()() {
    if (++calls_ % kEvery == 0) check_interrupt();
  }

 private:
  static constexpr uint64_t kEvery = 4096;
  uint64_t calls_ = 0;
};

// While it lives, the work of the calling thread is called off once flag is raised
// (when given) or once deadline has passed: check_interrupt() and the bindings' checks
// between the steps of long work throw Cancelled there, so that work stops within a
// step and leaves as on an error (its temporary output removed). Work that the thread
// hands to threads of its own is called off as it is joined. Scopes nest: the inner
// one holds until it goes. One thread's scope is seen by every module of the process
// (the bindings share it as they load, see use_thread_cancel). Not to be moved
// between threads.
class CancelScope {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CancelScope(const std::atomic<bool>* flag, Clock::time_point deadline = Clock::time_point::max());
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::atomic<bool>* previous_flag_;
  Clock::time_point previous_deadline_;
};

// Whether the work of the calling thread is called off now.
bool cancel_requested();

// While it lives, on_stop runs as soon as check_interrupt() on the thread that made it
// throws (a stop, or work called off, that this thread met), so that work the thread
// started beside itself (a pass on a thread of its own) is called off at once rather
// than once the stop has unwound to it. on_stop must not throw. Relays nest; each is
// destroyed on the thread that made it, before what on_stop touches.
class StopRelay {
 public:
  explicit StopRelay(std::function<void()> on_stop);
  ~StopRelay();
  StopRelay(const StopRelay&) = delete;
  StopRelay& operator=(const StopRelay&) = delete;

 private:
  std::function<void()> on_stop_;
};

// The calling threads' scopes as this copy of the library keeps them, and the
// adoption of those of another copy (the module loaded first), so that a scope set in
// one module is seen by the work of another.
const void* thread_cancel();
void use_thread_cancel(const void* shared);

}  // namespace qz7

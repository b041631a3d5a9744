/*
 * Lets long work on a thread be stopped by throwing at its next check. A check looks first at the
 * calling thread's flag and deadline, then calls the installed function, and whatever either
 * throws runs the thread's relays before it travels on. The scope state is reached through a
 * function pointer, so that several copies of the library in one process can use the same
 * thread-local object.
 */
#include "framework/support/interrupt.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include "framework/support/errors.h"

namespace qz7 {

namespace {

std::atomic<void (*)()> installed{nullptr};

// The calling thread's scope, through thread_scope(): that of the copy of the library
// that shared it first.
struct ThreadScope {
  const std::atomic<bool>* flag = nullptr;
  CancelScope::Clock::time_point deadline = CancelScope::Clock::time_point::max();
  std::vector<const std::function<void()>*> relays;  // StopRelay, innermost last
};
ThreadScope& own_thread_scope() {
  thread_local ThreadScope scope;
  return scope;
}
using ScopeOfThread = ThreadScope& (*)();
// Switch this only while no CancelScope or StopRelay lives: their destructors look the state up
// again through it, and would restore or erase in the wrong object.
std::atomic<ScopeOfThread> thread_scope_fn{&own_thread_scope};
ThreadScope& thread_scope() { return thread_scope_fn.load(std::memory_order_relaxed)(); }

}  // namespace

void set_interrupt_check(void (*check)()) { installed.store(check, std::memory_order_relaxed); }

void check_interrupt() {
  try {
    if (cancel_requested()) throw Cancelled();
    if (void (*check)() = installed.load(std::memory_order_relaxed)) check();
  } catch (...) {
    for (const std::function<void()>* on_stop : thread_scope().relays) (*on_stop)();
    throw;
  }
}

namespace {
thread_local bool check_forced = false;
}  // namespace

void check_interrupt_now() {
  struct Forced {
    Forced() { check_forced = true; }
    ~Forced() { check_forced = false; }
  } forced;
  check_interrupt();
}

bool interrupt_check_forced() { return check_forced; }

CancelScope::CancelScope(const std::atomic<bool>* flag, Clock::time_point deadline) {
  ThreadScope& s = thread_scope();
  // The new pair replaces the outer one rather than joining it, so an outer flag or deadline goes
  // unseen until this scope ends.
  previous_flag_ = s.flag;
  previous_deadline_ = s.deadline;
  s.flag = flag;
  s.deadline = deadline;
}

CancelScope::~CancelScope() {
  ThreadScope& s = thread_scope();
  s.flag = previous_flag_;
  s.deadline = previous_deadline_;
}

StopRelay::StopRelay(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
  thread_scope().relays.push_back(&on_stop_);
}

StopRelay::~StopRelay() {
  std::vector<const std::function<void()>*>& relays = thread_scope().relays;
  relays.erase(std::find(relays.begin(), relays.end(), &on_stop_));
}

bool cancel_requested() {
  const ThreadScope& s = thread_scope();
  if (s.flag && s.flag->load(std::memory_order_relaxed)) return true;
  // max() stands for no deadline and spares the clock read.
  return s.deadline != CancelScope::Clock::time_point::max() && CancelScope::Clock::now() >= s.deadline;
}

const void* thread_cancel() { return reinterpret_cast<const void*>(thread_scope_fn.load()); }

void use_thread_cancel(const void* shared) {
  if (shared) thread_scope_fn.store(reinterpret_cast<ScopeOfThread>(const_cast<void*>(shared)));
}

}  // namespace qz7

/*
 * Counts the extra threads of the process, decides whether one more may start, and runs work on
 * such a thread or on its caller's. A Task asks for an EncoderSlot, which is checked against the
 * thread limit, the memory headroom and, through the ThreadRoom it carries, the address space. The
 * counts are globals under two mutexes; where both are held, grants_mu is taken before room_mu.
 * Task::finish() must follow a start, granted or refused, to run or join the work and pass on its
 * exception.
 */
#include "threads.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "interrupt.h"
#include "memory.h"
#include "progress.h"

namespace qz7 {
namespace {

std::mutex grants_mu;
// Both totals change only under grants_mu and leave out the callers' own threads.
unsigned granted_threads = 0;
uint64_t granted_bytes = 0;

unsigned cores() {
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency() returns 0 when the count is not known.
  return hw ? hw : 1;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The threads holding room, and the most that held it at once: the arenas they made.
std::mutex room_mu;
unsigned room_threads = 0, room_peak = 0;
// When arenas granted lately were granted: a thread maps its arena at its first
// allocation, so for a moment the room read from the system still holds them.
std::deque<std::chrono::steady_clock::time_point> arenas_granted;
constexpr auto ARENA_SETTLES = std::chrono::seconds(1);
// What a thread's grant leaves of the room besides its stack, at the least.
constexpr uint64_t STACK_SPARE = uint64_t{16} << 20;

// The calling thread's ThreadLimit (0 for none), through thread_most(): that of the copy
// of the library that shared it first.
unsigned& own_thread_most() {
  thread_local unsigned most = 0;
  return most;
}
using MostOfThread = unsigned& (*)();
// A function is shared, not the address of a value, so that each thread still reaches its own
// thread_local through it.
std::atomic<MostOfThread> thread_most_fn{&own_thread_most};
unsigned& thread_most() { return thread_most_fn.load(std::memory_order_relaxed)(); }

uint64_t address_space_limit() {
  rlimit lim{};
  // A failed getrlimit() also gives 0, which callers take as no limit.
  return ::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 0;
}

}  // namespace

ThreadRoom& ThreadRoom::operator=(ThreadRoom&& o) noexcept {
  if (this != &o) {
    // The room held so far goes back first, or room_threads would stay one too high.
    release();
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

void ThreadRoom::release() {
  if (!held_) return;
  std::lock_guard<std::mutex> lock(room_mu);
  --room_threads;
  held_ = false;
}

ThreadRoom claim_thread_room(bool needed) {
  ThreadRoom room;
  std::lock_guard<std::mutex> lock(room_mu);
  const uint64_t limit = address_space_limit();
  // With 3 threads holding room after a peak of 5, an arena is free to reuse; with 5 of 5, the
  // next thread makes one.
  const bool new_arena = !allocator_arenas_bounded() && room_threads >= room_peak;
  if (limit && !needed) {
    const auto now = std::chrono::steady_clock::now();
    while (!arenas_granted.empty() && now - arenas_granted.front() > ARENA_SETTLES) arenas_granted.pop_front();
    // Arenas granted within the last second may not show in the room read below, so two of them
    // raise the need by 2 * ARENA_RESERVE.
    const uint64_t unmapped = arenas_granted.size() * ARENA_RESERVE;
    const uint64_t left = address_space_room();
    const uint64_t need = new_arena ? saturating_add(thread_stack_bytes() + ARENA_RESERVE, limit / 4)
                                    : thread_stack_bytes() + STACK_SPARE;
    if (left < saturating_add(need, unmapped)) return room;
  }
  if (new_arena && limit) arenas_granted.push_back(std::chrono::steady_clock::now());
  ++room_threads;
  room_peak = std::max(room_peak, room_threads);
  room.held_ = true;
  return room;
}

namespace {
unsigned command_thread_limit() {
  const unsigned n = cores();
  const char* v = std::getenv("QZ7_THREADS");
  if (!v || !*v) return n;
  char* end = nullptr;
  // A number too large for long long comes back as LLONG_MAX or LLONG_MIN, and both end as n
  // below.
  const long long want = std::strtoll(v, &end, 10);
  while (end && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
  if (end == v || *end != '\0' || want < 1) return n;
  return want < n ? static_cast<unsigned>(want) : n;
}
}  // namespace

unsigned thread_limit() {
  const unsigned n = command_thread_limit(), most = thread_most();
  return most ? std::min(n, most) : n;
}

ThreadLimit::ThreadLimit(unsigned most) : previous_(thread_most()) {
  // A stored 0 would mean no limit, so 0 becomes 1.
  most = std::max(most, 1u);
  // A nested limit can only tighten: asking for 4 under a limit of 2 keeps 2.
  thread_most() = previous_ ? std::min(previous_, most) : most;
}
ThreadLimit::~ThreadLimit() { thread_most() = previous_; }

const void* thread_limits() { return reinterpret_cast<const void*>(thread_most_fn.load()); }

void use_thread_limits(const void* shared) {
  if (shared) thread_most_fn.store(reinterpret_cast<MostOfThread>(const_cast<void*>(shared)));
}

EncoderSlot& EncoderSlot::operator=(EncoderSlot&& o) noexcept {
  if (this != &o) {
    release();
    bytes_ = o.bytes_;
    held_ = o.held_;
    room_ = std::move(o.room_);
    o.held_ = false;
  }
  return *this;
}

void EncoderSlot::release() {
  if (!held_) return;
  {
    std::lock_guard<std::mutex> lock(grants_mu);
    --granted_threads;
    granted_bytes -= bytes_;
    held_ = false;
  }
  room_.release();
}

EncoderSlot claim_encoder_thread(uint64_t bytes) {
  EncoderSlot slot;
  const unsigned limit = thread_limit();
  std::lock_guard<std::mutex> lock(grants_mu);
  // The + 1 is the caller: with a limit of 4, a third slot is granted here and a fourth is
  // refused.
  if (granted_threads + 1 >= limit) return slot;
  const uint64_t headroom = memory_headroom();
  if (headroom != UINT64_MAX) {
    // With 100 MiB granted and 50 MiB asked for, the need is 64 + 100 + 2 * 50 = 264 MiB.
    const uint64_t need =
        saturating_add(saturating_add(MEMORY_RESERVE, granted_bytes), saturating_add(bytes, bytes));
    if (need > headroom) return slot;
  }
  // Asked for last, because a grant changes the room counters while the checks above only read.
  if (!(slot.room_ = claim_thread_room())) return slot;
  ++granted_threads;
  granted_bytes = saturating_add(granted_bytes, bytes);
  slot.bytes_ = bytes;
  slot.held_ = true;
  return slot;
}

EncoderSlot claim_planned_thread(uint64_t bytes) {
  EncoderSlot slot;
  const unsigned limit = thread_limit();
  std::lock_guard<std::mutex> lock(grants_mu);
  // The caller is left out, so a limit of 4 allows a fourth slot; a limit of 1 still grants none.
  if (limit < 2 || granted_threads >= limit) return slot;
  const uint64_t headroom = system_headroom();
  if (headroom != UINT64_MAX &&
      saturating_add(saturating_add(MEMORY_RESERVE, granted_bytes), bytes) > headroom)
    return slot;
  if (!(slot.room_ = claim_thread_room())) return slot;
  ++granted_threads;
  granted_bytes = saturating_add(granted_bytes, bytes);
  slot.bytes_ = bytes;
  slot.held_ = true;
  return slot;
}

unsigned spare_threads() {
  const unsigned limit = thread_limit();
  std::lock_guard<std::mutex> lock(grants_mu);
  // With a limit of 8 and 3 granted the answer is 5; with 7 or more granted it is 1.
  return granted_threads + 1 < limit ? limit - granted_threads : 1;
}

unsigned process_threads() {
  // The count is the 18th field after the command name, which closes with the last ')'.
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The name may itself hold spaces and brackets, which would shift fields counted from the start
  // of the line.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int k = 0; k < 18 && fields >> field; ++k) {
  }
  if (!fields) return 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(field.c_str(), &end, 10);
  return end && *end == '\0' && n <= UINT32_MAX ? static_cast<unsigned>(n) : 0;
}

Task::~Task() {
  // Raised before the join, which would otherwise wait for the work to run its full length.
  cancel();
  if (thread_.joinable()) thread_.join();
}

void Task::run() {
  try {
    work_(cancelled_);
  } catch (...) {
    // An exception leaving a thread's function would end the process, so it is kept for finish().
    error_ = std::current_exception();
  }
}

bool Task::start(uint64_t bytes) { return start_with(claim_encoder_thread(bytes)); }

bool Task::start_planned(uint64_t bytes) { return start_with(claim_planned_thread(bytes)); }

bool Task::start_with(EncoderSlot slot) {
  // On this return the slot passed in is destroyed, which gives its grant back.
  if (ran_ || thread_.joinable()) return false;
  slot_ = std::move(slot);
  if (!slot_) return false;
  try {
    // The work reports its progress where its caller's would go.
    thread_ = std::thread([this, part = progress::current(), input = progress::current_input()] {
      progress::Scope reporting(part);
      progress::InputScope reading(input);
      // cancel() reaches every check of the work (check_interrupt()), not only those
      // that read the flag it is given.
      CancelScope called_off(&cancelled_);
      run();
      slot_.release();  // the grant goes back as soon as the work ends
      std::lock_guard<std::mutex> lock(mu_);
      // Set under mu_ so that wait_for() cannot miss the wake-up; the grant is already back when a
      // waiter sees it.
      done_ = true;
      cv_.notify_all();
    });
  } catch (const std::system_error&) {
    // ran_ is still false here, so finish() will run the work without holding a grant.
    slot_.release();
    return false;  // no thread to spare: the caller runs the work itself
  }
  // The worker does not touch ran_, so it needs no lock.
  ran_ = true;
  return true;
}

bool Task::wait_for(std::chrono::milliseconds timeout) {
  // True here does not mean that the work ran: a Task without a thread still needs finish().
  if (!thread_.joinable()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

void Task::finish() {
  if (thread_.joinable()) {
    // The join also makes error_, which the worker writes without a lock, visible to this thread.
    thread_.join();
  } else if (!ran_) {
    ran_ = true;
    run();
  }
  if (error_) {
    std::exception_ptr e = error_;
    // Cleared first, so that a second finish() neither runs the work again nor throws again.
    error_ = nullptr;
    std::rethrow_exception(e);
  }
}

}  // namespace qz7

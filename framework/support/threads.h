// How many threads a command may keep busy, and the work it runs beside itself.
//
// Every compressor thread the framework starts beside its caller (a stream of a
// directory, the RAW pass of compress, a trial of the automatic selection, a chunk of
// the framed stream) holds an EncoderSlot, so their total stays within the cores,
// QZ7_THREADS and the memory the process may still claim.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace qz7 {

// The threads one command may keep busy: the cores, or fewer when QZ7_THREADS holds
// a positive integer (read at every call; unset, empty or anything else means the
// cores), or fewer still on a thread under a ThreadLimit. 1 keeps every step on the
// caller's thread.
unsigned thread_limit();

// The threads that the work of the calling thread may keep busy, its own included, in
// place of the command's while it lives (thread_limit() answers at most it on this
// thread): work admitted beside other work at the estimate of what it holds on its own
// thread (the files of a migration side by side, each sized to the budget alone) keeps
// to that thread, starting no encoder the estimate does not count. One thread's limit
// holds in every module of the process (the bindings share it as they load, see
// use_thread_limits). Not to be moved between threads; nests.
class ThreadLimit {
 public:
  explicit ThreadLimit(unsigned most);
  ~ThreadLimit();
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

 private:
  unsigned previous_;
};

// The calling threads' limits as this copy of the library keeps them, and the adoption
// of those of another copy (the module loaded first), so that a limit set in one
// module holds for the work of another.
const void* thread_limits();
void use_thread_limits(const void* shared);

// What each extra thread claims besides its encoder: its stack and the allocator's
// arena for the thread (64 MiB of address space each).
inline constexpr uint64_t THREAD_OVERHEAD = uint64_t{80} << 20;
// Memory left to the rest of the process while encoders run side by side.
inline constexpr uint64_t MEMORY_RESERVE = uint64_t{64} << 20;

// Room of the address space held for one thread that the system starts beside its
// callers (a compressor or decode thread, a server's worker) while it lives; given
// back when destroyed. Empty when nothing was granted.
//
// glibc gives a thread, at its first allocation, an arena of its own that reserves
// ARENA_RESERVE of address space, unless an arena of an ended thread is free, and keeps
// every arena it made to the end of the process. Under an address-space limit a burst
// of threads would so leave the limit full of arenas that an idle process cannot use
// for anything larger than their holes (a decode's buffers, an encoder's tables). The
// threads that held room here, and the most that ever held it at once, tell whether a
// new thread takes an arena that one of them left or makes one.
class ThreadRoom {
 public:
  ThreadRoom() = default;
  ThreadRoom(ThreadRoom&& o) noexcept : held_(o.held_) { o.held_ = false; }
  ThreadRoom& operator=(ThreadRoom&& o) noexcept;
  ThreadRoom(const ThreadRoom&) = delete;
  ThreadRoom& operator=(const ThreadRoom&) = delete;
  ~ThreadRoom() { release(); }
  explicit operator bool() const { return held_; }
  void release();

 private:
  friend ThreadRoom claim_thread_room(bool needed);
  bool held_ = false;
};

// Grants room for one more thread. Without an address-space limit, always. Under one,
// while what the thread maps fits the room left (address_space_room()): its stack,
// and, when it would make an arena of its own (the allocator's arenas are not bounded
// and every arena the threads holding room made is held), ARENA_RESERVE, after which a
// quarter of the limit must stay free for the work of the process. needed: granted
// whatever the room (a server's only worker); it counts all the same. Thread-safe.
ThreadRoom claim_thread_room(bool needed = false);

// A process-wide grant for one compressor thread beside its caller; given back when
// destroyed. Empty when nothing was granted.
class EncoderSlot {
 public:
  EncoderSlot() = default;
  EncoderSlot(EncoderSlot&& o) noexcept : bytes_(o.bytes_), held_(o.held_), room_(std::move(o.room_)) {
    o.held_ = false;
  }
  EncoderSlot& operator=(EncoderSlot&& o) noexcept;
  EncoderSlot(const EncoderSlot&) = delete;
  EncoderSlot& operator=(const EncoderSlot&) = delete;
  ~EncoderSlot() { release(); }
  explicit operator bool() const { return held_; }
  void release();

 private:
  friend EncoderSlot claim_encoder_thread(uint64_t bytes);
  friend EncoderSlot claim_planned_thread(uint64_t bytes);
  uint64_t bytes_ = 0;
  bool held_ = false;
  ThreadRoom room_;
};

// Grants one more compressor thread that may claim `bytes` (its encoder, the output
// it writes, THREAD_OVERHEAD) when claim_thread_room() grants its room and both hold:
//   - the threads already granted in this process, plus the caller's own, stay below
//     thread_limit();
//   - memory_headroom() covers MEMORY_RESERVE, the bytes of every grant still held,
//     and `bytes` twice (the new thread's and an encoder of the caller's own).
// The grants held are counted in full although their encoders may not have touched
// all of it yet: the bound errs on the side of fewer threads. Thread-safe.
EncoderSlot claim_encoder_thread(uint64_t bytes);

// A grant for a thread whose memory its caller has already planned within the budget
// (a compression sized so that all it runs side by side fits), for a caller that only
// reads, checks and writes beside it: claim_thread_room() grants its room, the threads granted in this process stay within
// thread_limit() (the caller's own is not counted: it mostly waits), and what the
// system lets the process claim (an address-space limit, a control group, the memory
// available) covers MEMORY_RESERVE, the bytes of every grant held and `bytes`; the
// budget is not counted again. Thread-safe.
EncoderSlot claim_planned_thread(uint64_t bytes);

// The threads a caller may still keep busy beside the grants held: thread_limit()
// less the threads granted in this process, at least 1 (the caller's own). For work
// that sizes a pool of its own. Thread-safe.
unsigned spare_threads();

// The threads this process runs now (as /proc/self/stat counts them), or 0 when that
// cannot be read.
unsigned process_threads();

// One piece of work run beside its caller: on a thread of its own when start() is
// granted a slot, else on the caller's thread inside finish(). The work receives a
// flag that cancel() raises; long work polls it and throws Cancelled. The destructor
// calls the work off and joins its thread, so no thread outlives its Task.
class Task {
 public:
  using Work = std::function<void(const std::atomic<bool>& cancelled)>;
  explicit Task(Work work) : work_(std::move(work)) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Starts the work on a thread of its own when claim_encoder_thread(bytes) grants a
  // slot and a thread can be made; false (nothing ran) otherwise.
  bool start(uint64_t bytes);
  // start() under claim_planned_thread(bytes).
  bool start_planned(uint64_t bytes);
  bool on_thread() const { return thread_.joinable(); }
  // Waits up to timeout for a started thread; true once the work has ended or when
  // it has no thread.
  bool wait_for(std::chrono::milliseconds timeout);
  // The work's end: joins its thread, or runs it here (once) when it has none, then
  // rethrows what the work threw.
  void finish();
  // Asks the work to stop at its next check: on its own thread, check_interrupt()
  // throws Cancelled there too.
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }

 private:
  void run();
  bool start_with(EncoderSlot slot);
  Work work_;
  std::atomic<bool> cancelled_{false};
  EncoderSlot slot_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, ran_ = false;
  std::exception_ptr error_;
};

}  // namespace qz7

// The memory budget of the cloud service and the gate that admits its memory-heavy
// work (compressing an upload, decoding an object for a read) while that work fits it.
//
// Plain C++, no Python: every function may run with the interpreter's lock released,
// and admit() must (it waits).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/pipeline/memory_plan.h"
#include "framework/support/memory_budget.h"
#include "framework/support/threads.h"

namespace qz7::cloud {

// The budget is the process's memory budget (framework/support/memory_budget.h).
using qz7::memory_budget;
using qz7::parse_size;

// What compressing and verifying an upload of body_bytes holds at its peak, in bytes:
// what the in-memory compress at preset 9 holds for an input of that size and shape
// (its encoder fitted to the input, framework/pipeline/memory_plan.h), and what the
// request holds besides. Saturates.
uint64_t upload_cost(uint64_t body_bytes, const pipeline::Shape& shape);

// How a stored container is decoded, as its first bytes tell: whole in memory (a plain
// container), or as it is read (a RAW container: a piece at a time through the backend
// decoder's window; a framed one: a frame at a time, the frame before it held).
struct DecodeShape {
  enum Kind { whole, raw, framed } kind = whole;
  int backend = 0;           // raw: the backend byte
  uint64_t first_frame = 0;  // framed: the bytes of its first frame
};
// The shape of a container from its first bytes (32 of them, or the whole container
// when it is shorter); whole for anything it does not recognise.
DecodeShape decode_shape(std::string_view head);
inline constexpr size_t DECODE_SHAPE_HEAD = 32;

// What decoding a container of container_bytes of that shape back to original_bytes
// holds at its peak, in bytes. Saturates.
uint64_t decode_cost(uint64_t original_bytes, uint64_t container_bytes, const DecodeShape& shape);

// What the process holds besides the work it admits (the interpreter, the modules):
// the work given a share of the budget sizes itself to that share plus this.
inline constexpr uint64_t SERVICE_BASE = uint64_t{64} << 20;

// Admits work while the costs of the work admitted fit the budget, in two lanes, each
// in the order it asked:
// - small work (a cost of at most the small share: a quarter of the budget, and at least
//   what the upload of a small object costs while that is at most half of it; the
//   uploads and reads of small objects) may use the whole budget, and the small share
//   is kept for it alone: large work never holds it, so small work never waits behind
//   large work;
// - large work shares the rest; a cost larger than that is cut to it, and the work
//   sizes itself to its share (Ticket::share, the bounded path of the compression).
//   While large work waits, small work holds no more than its share, so the large work
//   gets in.
// Work that costs more than the whole budget is admitted alone. Thread-safe.
class WorkAdmission {
 public:
  explicit WorkAdmission(uint64_t budget);
  // The budget read from budget() at every admission (what the system lets the process
  // hold changes while it runs), and, when given, room() read whenever a piece of work
  // would go beside others: what the process may still map now (an address-space limit
  // counts what it maps, touched or not), which its cost must fit too.
  explicit WorkAdmission(std::function<uint64_t()> budget, std::function<uint64_t()> room = {});

  // A share of the budget, given back when it goes.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : gate_(o.gate_), cost_(o.cost_), large_(o.large_), cut_(o.cut_) { o.gate_ = nullptr; }
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }
    void release();
    // The budget the work must size itself to when its cost was cut to its lane's
    // share (its cost plus SERVICE_BASE); nullopt when the whole budget's rules apply.
    std::optional<uint64_t> share() const;

   private:
    friend class WorkAdmission;
    Ticket(WorkAdmission* gate, uint64_t cost, bool large, bool cut)
        : gate_(gate), cost_(cost), large_(large), cut_(cut) {}
    WorkAdmission* gate_ = nullptr;
    uint64_t cost_ = 0;
    bool large_ = false, cut_ = false;
  };

  // Waits until cost fits beside the work admitted and every earlier caller of its lane
  // is in. still_wanted, when given, is asked about twice a second while the call waits
  // (without the gate's lock): when it answers false the caller leaves the line and
  // nullopt is returned.
  // REQUIRES: the interpreter's lock is not held.
  std::optional<Ticket> admit(uint64_t cost, const std::function<bool()>& still_wanted = {});

  struct Figures {
    uint64_t budget = 0, in_use = 0, peak = 0, admitted = 0, waited = 0, abandoned = 0, small_share = 0;
  };
  Figures figures();

 private:
  void give_back(uint64_t cost, bool large);
  // Sets the budget and the lanes' shares from it. REQUIRES: m_ held.
  void set_budget(uint64_t budget);

  std::mutex m_;
  std::condition_variable cv_;
  std::function<uint64_t()> budget_source_, room_;
  uint64_t budget_ = 0, small_share_ = 0, large_share_ = 0;
  uint64_t in_use_ = 0, small_in_use_ = 0, large_in_use_ = 0, running_ = 0;
  uint64_t peak_ = 0, admitted_ = 0, waited_ = 0, abandoned_ = 0, next_ = 0;
  std::list<uint64_t> small_line_, large_line_;  // callers waiting, in order of arrival
};

// The threads a scan for a query runs on: the decode workers asked for, or, under an
// address-space limit, its caller's own and those beside it that the room grants
// (claim_planned_thread of a stack each, and claim_thread_room() for the arena the
// allocator may make and keeps once the thread has ended), held while the scan runs. A burst of
// queries so never fills the address space with arenas that an idle service would
// need for its reads.
class ScanThreads {
 public:
  explicit ScanThreads(int64_t wanted);
  int64_t count() const { return count_; }

 private:
  int64_t count_;
  std::vector<EncoderSlot> slots_;
};

}  // namespace qz7::cloud

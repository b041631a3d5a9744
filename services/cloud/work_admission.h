// The memory budget of the cloud service and the gate that admits its memory-heavy
// work (compressing an upload, decoding an object for a read) while that work fits it.
//
// Plain C++, no Python: every function may run with the interpreter's lock released,
// and admit() must (it waits).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "framework/support/memory_budget.h"

namespace qz7::cloud {

// The budget is the process's memory budget (framework/support/memory_budget.h).
using qz7::memory_budget;
using qz7::parse_size;

// What a piece of work is expected to hold at its peak, in bytes: compressing and
// verifying an upload of body bytes (the codec trials and the encoder at preset 9),
// and decoding a container of container_bytes back to original_bytes.
uint64_t upload_cost(uint64_t body_bytes);
uint64_t decode_cost(uint64_t original_bytes, uint64_t container_bytes);

// Admits work while the costs of the work admitted fit the budget, in the order it
// asked; the rest waits. Work that costs more than the whole budget is admitted alone,
// so it waits for the others but never forever. Thread-safe.
class WorkAdmission {
 public:
  explicit WorkAdmission(uint64_t budget) : budget_(budget) {}

  // A share of the budget, given back when it goes.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : gate_(o.gate_), cost_(o.cost_) { o.gate_ = nullptr; }
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }
    void release();

   private:
    friend class WorkAdmission;
    Ticket(WorkAdmission* gate, uint64_t cost) : gate_(gate), cost_(cost) {}
    WorkAdmission* gate_ = nullptr;
    uint64_t cost_ = 0;
  };

  // Waits until cost fits beside the work admitted and every earlier caller is in.
  // REQUIRES: the interpreter's lock is not held.
  Ticket admit(uint64_t cost);

  struct Figures {
    uint64_t budget = 0, in_use = 0, peak = 0, admitted = 0, waited = 0;
  };
  Figures figures();

 private:
  void give_back(uint64_t cost);

  std::mutex m_;
  std::condition_variable cv_;
  const uint64_t budget_;
  uint64_t in_use_ = 0, running_ = 0, peak_ = 0, admitted_ = 0, waited_ = 0;
  uint64_t next_turn_ = 0, serving_ = 0;  // callers in order of arrival
};

}  // namespace qz7::cloud

// The memory budget: one bound on the memory a command's work holds at once, whatever
// the size of its input.
//
// Work whose estimated peak fits the room left under the budget runs as it always has;
// larger work takes a bounded path (one chunk of input at a time) or is refused before
// it starts. The budget is 1 GiB unless QZ7_MEMORY_BUDGET names another size; the
// commands' --memory-budget option sets that variable for the process and its children.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz7 {

inline constexpr uint64_t DEFAULT_MEMORY_BUDGET = uint64_t{1} << 30;
// The variable that holds the budget.
inline constexpr const char* MEMORY_BUDGET_VARIABLE = "QZ7_MEMORY_BUDGET";

// A size as a user writes it: a decimal number (a fraction allowed) with an optional
// unit K, M, G or T, each optionally followed by "B" or "iB", case-insensitive, all
// powers of 1024 ("512M", "2G", "1.5GiB", "300000000"). nullopt for anything else, for
// zero and for sizes beyond 2^62.
std::optional<uint64_t> parse_size(std::string_view text);

// The budget QZ7_MEMORY_BUDGET names, DEFAULT_MEMORY_BUDGET when it is unset or empty;
// nullopt when it holds something that is not a size. Read at every call.
std::optional<uint64_t> memory_budget_setting();
// memory_budget_setting(), DEFAULT_MEMORY_BUDGET in place of a value that is not a size.
uint64_t memory_budget();

// The share of the budget that the work of the calling thread may use, in place of the
// whole budget while it lives (a service running several pieces of work at once gives
// each its own): memory_budget() answers it on this thread, and budget_room() is at
// most it. Not for sharing between threads; nests.
class ThreadBudget {
 public:
  explicit ThreadBudget(uint64_t bytes);
  ~ThreadBudget();
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

 private:
  std::optional<uint64_t> previous_;
};

// The bytes of this process that are resident in memory now (0 when unknown).
uint64_t resident_memory();
// The room left under the budget: the budget less what the process holds now.
uint64_t budget_room();

// A budget as it is written back to the user: whole GiB, MiB or KiB when it is one
// ("1 GiB", "256 MiB"), else in GiB or MiB with one decimal ("1.5 GiB").
std::string budget_text(uint64_t bytes);

}  // namespace qz7

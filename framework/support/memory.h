// How much more memory this process may claim before an allocation fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qz7 {

// The least of:
//   - the room left under the address-space limit (RLIMIT_AS less the current size
//     of the address space);
//   - the room left under the memory limit of the process's control group and of
//     every group above it (cgroup v2 memory.max less memory.current, cgroup v1
//     memory.limit_in_bytes less memory.usage_in_bytes);
//   - the memory the system reports available (MemAvailable);
//   - the room left under the memory budget (memory_budget.h).
// The budget always bounds it. A snapshot: other threads and processes change it at
// any time, so callers leave a margin.
uint64_t memory_headroom();

// memory_headroom() without the budget: what the system lets the process claim.
uint64_t system_headroom();

// What a command's process holds besides its work (the interpreter and the modules a
// compression loads: about 25 MB, measured), counted first against the budget.
inline constexpr uint64_t PROGRAM_RESERVE = uint64_t{32} << 20;

// The budget in force: the least of the stated budget (memory_budget.h) and what the
// system lets the process hold in all, taken as base (what it holds besides its work)
// plus system_headroom().
uint64_t budget_in_force(uint64_t base = PROGRAM_RESERVE);
// That budget as a report names it: "1 GiB budget" while the stated budget is the
// least, else "900 MiB the system lets the process hold (its address-space limit; the
// budget is 1 GiB)", naming the limit that bounds it.
std::string budget_in_force_text(uint64_t base = PROGRAM_RESERVE);

// Whether an address-space limit (ulimit -v, RLIMIT_AS) bounds the process: then what
// it maps counts, touched or not (thread stacks, allocator arenas, encoder tables).
bool address_space_limited();

// For a program's start script only, never a module import or a module's function:
// blocks of threshold bytes and more are mapped on their own, so that each goes back to
// the system when it is freed. glibc otherwise raises that bound to the largest block freed so far, so the
// tables of the encoders that follow come from the heap and stay resident once freed: a
// process that runs encoders one after another then holds what the budget counts as
// given back. Left as the user set it through MALLOC_MMAP_THRESHOLD_ or the
// glibc.malloc.mmap_threshold tunable.
void map_large_blocks_on_their_own(size_t threshold);

}  // namespace qz7

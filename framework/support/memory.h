// How much more memory this process may claim before an allocation fails.
#pragma once

#include <cstdint>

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

// Whether an address-space limit (ulimit -v, RLIMIT_AS) bounds the process: then what
// it maps counts, touched or not (thread stacks, allocator arenas, encoder tables).
bool address_space_limited();

}  // namespace qz7

// How much more memory this process may claim before an allocation fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qz7 {

// For tests only: a folder that stands in for the root of the system files read below
// (proc/meminfo, proc/self/cgroup, proc/self/mountinfo, and the control-group files
// beneath the mount points that mountinfo names, such as sys/fs/cgroup/memory.max), so
// that a test can give the process a control group or an amount of available memory
// of its own making. Read at every call; a file missing there reads as missing. Unset
// or empty, the system's own files are read. The process's own size and its
// address-space limit are always the real ones.
inline constexpr const char* SYSTEM_FILES_VARIABLE = "QZ7_SYSTEM_FILES";

// The room under the hard limits, those whose breach fails an allocation whatever else
// runs: the least of
//   - the room left under the address-space limit (RLIMIT_AS less the current size
//     of the address space);
//   - the room left under the memory limit of the process's control group and of
//     every group above it: the limit less what the group holds that the kernel cannot
//     reclaim, its usage less its inactive page cache (cgroup v2 memory.max less
//     memory.current less memory.stat's inactive_file; v1 memory.limit_in_bytes less
//     memory.usage_in_bytes less total_inactive_file), or the limit alone when the
//     usage cannot be read.
// What decides a compression's path and its bytes (hard_budget), never the memory
// other programs happen to use.
uint64_t hard_headroom();

// The room left under the address-space limit (RLIMIT_AS less what the process maps
// now, its reservations included); UINT64_MAX when no such limit is set.
uint64_t address_space_room();
// What the process maps now, its reservations included (0 when unknown).
uint64_t mapped_memory();

// hard_headroom() and the memory the system reports available (MemAvailable): what the
// process may claim now without pressing on others. It decides how many pieces of
// work run at once (threads, chunks in flight, a service's admissions), never the path
// or the bytes of an archive.
uint64_t system_headroom();

// system_headroom() bounded by the room left under the memory budget (memory_budget.h).
// A snapshot: other threads and processes change it at any time, so callers leave a
// margin.
uint64_t memory_headroom();

// The most a memory cache that holds `held` bytes now may hold in all: half of what it
// holds plus the room the process has left under its address-space limit, its control
// group's limit and the memory budget (the least of hard_headroom() and budget_room()),
// so that serving and the rest of the process keep the other half. Read at every call;
// a cache gives up its oldest entries while it holds more, and takes in no entry that
// would pass it.
uint64_t cache_room(uint64_t held);

// What a command's process holds besides its work (the interpreter and the modules a
// compression loads: about 25 MB, measured), counted first against the budget.
inline constexpr uint64_t PROGRAM_RESERVE = uint64_t{32} << 20;

// The budget in force: the least of the stated budget (memory_budget.h) and what the
// system lets the process hold in all now, taken as base (what it holds besides its
// work) plus system_headroom(). Read at every call.
uint64_t budget_in_force(uint64_t base = PROGRAM_RESERVE);
// That budget as a report names it: "1 GiB budget" while the stated budget is the
// least, else "900 MiB the system lets the process hold (its address-space limit; the
// budget is 1 GiB)", naming the limit that bounds it.
std::string budget_in_force_text(uint64_t base = PROGRAM_RESERVE);

// The least of the stated budget and base plus hard_headroom(): the budget a
// compression sizes its path, its chunks and its encoders to, so that an input, the
// options, the budget and the hard limits alone give its bytes.
uint64_t hard_budget(uint64_t base = PROGRAM_RESERVE);
// hard_budget() as budget_in_force_text() names a budget.
std::string hard_budget_text(uint64_t base = PROGRAM_RESERVE);

// "not enough memory to <verb> <name> (<size>) within the <within>: <why>", the size
// left out when it is not known; within names the budget as budget_in_force_text() or
// hard_budget_text() does. An empty why, under a within that names no limit, names the
// address-space limit the process reached when one is set, else says what a user can
// do about it.
std::string not_enough_memory_text(const std::string& verb, const std::string& name, std::optional<uint64_t> size,
                                   const std::string& within, const std::string& why);

// Whether an address-space limit (ulimit -v, RLIMIT_AS) bounds the process: then what
// it maps counts, touched or not (thread stacks, allocator arenas, encoder tables).
bool address_space_limited();

// What one more thread may map of the address space: the stack threads start with
// (the stack limit, ulimit -s, unless a service program set a smaller one), and, unless
// the allocator's arenas are bounded (limit_allocator_arenas, MALLOC_ARENA_MAX, the
// glibc.malloc.arena_max tunable), an arena of its own: glibc gives a thread that
// allocates beside others one while every arena has a thread, and an arena keeps its
// 64 MiB of address space once its threads have ended (a later thread takes it over).
uint64_t thread_address_cost();
// The parts of it: the stack a thread starts with, and whether the allocator's arenas
// are bounded (then a thread shares one that exists, and maps none of its own).
uint64_t thread_stack_bytes();
bool allocator_arenas_bounded();
// The address space one arena of the allocator reserves: 64 MiB, which the allocator
// keeps mapped to the end of the process once it has made the arena.
inline constexpr uint64_t ARENA_RESERVE = uint64_t{64} << 20;

// Gives what the allocator holds free back to the system (glibc's malloc_trim), so that
// memory a finished piece of work freed no longer counts as the process's: for a
// process that runs pieces of work one after another within a budget (the files of a
// migration). Changes no setting; may take a few milliseconds.
void give_back_free_memory();

// For a program's start script only, never a module import or a module's function:
// blocks of threshold bytes and more are mapped on their own, so that each goes back to
// the system when it is freed. glibc otherwise raises that bound to the largest block freed so far, so the
// tables of the encoders that follow come from the heap and stay resident once freed: a
// process that runs encoders one after another then holds what the budget counts as
// given back. Left as the user set it through MALLOC_MMAP_THRESHOLD_ or the
// glibc.malloc.mmap_threshold tunable.
void map_large_blocks_on_their_own(size_t threshold);

// For a program's start script only, as above: the threads share at most `most` of the
// allocator's arenas. glibc otherwise gives each thread that allocates beside others an
// arena of its own, up to eight for each core, and each arena reserves 64 MiB of address
// space however little it holds: under an address-space limit, the threads of a busy
// service would map most of the limit for nothing. Left as the user set it through
// MALLOC_ARENA_MAX or the glibc.malloc.arena_max tunable.
void limit_allocator_arenas(int most);

// For a program's start script only, as above: threads started from now on reserve
// stacks of at most bytes (the stack limit, ulimit -s, when that is less) instead of
// the stack limit itself (8 MiB as systems set it), which each thread maps whatever it
// uses of it.
void limit_thread_stacks(size_t bytes);

}  // namespace qz7

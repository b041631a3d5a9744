#include "memory.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "memory_budget.h"
#include "progress.h"

namespace qz7 {
namespace {

constexpr uint64_t kUnbounded = UINT64_MAX;

// Where the system file at path (absolute) is read: beneath the folder that
// SYSTEM_FILES_VARIABLE names, when it names one.
std::string system_file(const std::string& path) {
  const char* root = std::getenv(SYSTEM_FILES_VARIABLE);
  return root && *root ? std::string(root) + path : path;
}

// The first line of a small file, or "" when it cannot be read.
std::string first_line(const std::string& path) {
  std::ifstream f(system_file(path));
  std::string line;
  if (f) std::getline(f, line);
  return line;
}

// The decimal number a control file holds; kUnbounded for "max" or anything else.
uint64_t number_in(const std::string& path) {
  const std::string text = first_line(path);
  if (text.empty() || text[0] < '0' || text[0] > '9') return kUnbounded;
  return std::strtoull(text.c_str(), nullptr, 10);
}

uint64_t room(uint64_t limit, uint64_t used) {
  if (limit == kUnbounded) return kUnbounded;
  if (used == kUnbounded) used = 0;
  return used >= limit ? 0 : limit - used;
}

}  // namespace

uint64_t mapped_memory() {
  std::ifstream statm("/proc/self/statm");  // the size in pages comes first
  uint64_t pages = 0;
  if (!(statm >> pages)) return 0;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

uint64_t address_space_room() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kUnbounded;
  const uint64_t mapped = mapped_memory();
  if (mapped == 0) return kUnbounded;
  return room(lim.rlim_cur, mapped);
}

namespace {

uint64_t available_memory() {
  std::ifstream meminfo(system_file("/proc/meminfo"));
  std::string key, rest;
  uint64_t kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") return kib * 1024;
    std::getline(meminfo, rest);
  }
  return kUnbounded;
}

bool has_option(const std::string& options, const std::string& name) {
  std::istringstream in(options);
  for (std::string o; std::getline(in, o, ',');)
    if (o == name) return true;
  return false;
}

struct Mount {
  std::string root, point;  // the group the mount shows at point
};

// Where the cgroup v2 hierarchy and the v1 memory controller are mounted.
void cgroup_mounts(Mount& v2, Mount& v1) {
  // id parent major:minor root mount-point options... - fstype source super-options
  std::ifstream mountinfo(system_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(mountinfo, line);) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
    std::string id, parent, dev, root, point, fstype, source, options;
    head >> id >> parent >> dev >> root >> point;
    tail >> fstype >> source >> options;
    if (fstype == "cgroup2" && v2.point.empty()) v2 = {root, point};
    if (fstype == "cgroup" && v1.point.empty() && has_option(options, "memory")) v1 = {root, point};
  }
}

// The value of key in a control group's memory.stat ("key value" lines), or 0.
uint64_t stat_value(const std::string& path, const std::string& key) {
  std::ifstream stat(system_file(path));
  std::string name;
  uint64_t value = 0;
  while (stat >> name >> value)
    if (name == key) return value;
  return 0;
}

// The files that tell a control group's limit, its usage and its memory.stat key for
// the page cache the kernel reclaims first.
struct GroupFiles {
  const char *limit, *usage, *reclaimable;
};
constexpr GroupFiles kV2{"memory.max", "memory.current", "inactive_file"};
constexpr GroupFiles kV1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};

// What the group in dir holds that the kernel cannot take back: its usage less its
// inactive page cache (kUnbounded when the usage cannot be read).
uint64_t held_by_group(const std::string& dir, const GroupFiles& files) {
  const uint64_t usage = number_in(dir + files.usage);
  if (usage == kUnbounded) return kUnbounded;
  const uint64_t cache = stat_value(dir + "memory.stat", files.reclaimable);
  return usage - std::min(usage, cache);
}

// The least room under the limits of group and of every group above it.
uint64_t group_room(const Mount& mount, std::string group, const GroupFiles& files) {
  if (mount.point.empty()) return kUnbounded;
  if (mount.root != "/" && group.starts_with(mount.root)) group.erase(0, mount.root.size());
  uint64_t least = kUnbounded;
  while (true) {
    while (!group.empty() && group.back() == '/') group.pop_back();
    const std::string dir = mount.point + group + "/";
    const uint64_t limit = number_in(dir + files.limit);
    if (limit != kUnbounded) least = std::min(least, room(limit, held_by_group(dir, files)));
    if (group.empty()) break;
    group.erase(group.rfind('/'));
  }
  return least;
}

uint64_t cgroup_room() {
  Mount v2, v1;
  cgroup_mounts(v2, v1);
  uint64_t least = kUnbounded;
  // hierarchy-id:controllers:path
  std::ifstream cgroup(system_file("/proc/self/cgroup"));
  for (std::string line; std::getline(cgroup, line);) {
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (controllers.empty()) {
      least = std::min(least, group_room(v2, path, kV2));
    } else if (has_option(controllers, "memory")) {
      least = std::min(least, group_room(v1, path, kV1));
    }
  }
  return least;
}

}  // namespace

bool address_space_limited() {
  rlimit lim{};
  return ::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY;
}

uint64_t hard_headroom() { return std::min(address_space_room(), cgroup_room()); }

uint64_t system_headroom() { return std::min(hard_headroom(), available_memory()); }

namespace {

uint64_t budget_over(uint64_t base, uint64_t system) {
  return std::min(memory_budget(), system > UINT64_MAX - base ? UINT64_MAX : base + system);
}

// The text of the budget over base and the rooms the system leaves (available:
// kUnbounded when the memory available does not count).
std::string budget_text_over(uint64_t base, uint64_t space, uint64_t group, uint64_t available) {
  const uint64_t budget = memory_budget();
  const uint64_t system = std::min({space, group, available});
  if (system == kUnbounded || system >= budget || base + system >= budget) return budget_text(budget) + " budget";
  const char* which = system == space   ? "its address-space limit"
                      : system == group ? "its control group's memory limit"
                                        : "the memory the system has available";
  return budget_text(base + system) + " the system lets the process hold (" + which + "; the budget is " +
         budget_text(budget) + ")";
}

}  // namespace

uint64_t budget_in_force(uint64_t base) { return budget_over(base, system_headroom()); }

std::string budget_in_force_text(uint64_t base) {
  return budget_text_over(base, address_space_room(), cgroup_room(), available_memory());
}

uint64_t hard_budget(uint64_t base) { return budget_over(base, hard_headroom()); }

std::string hard_budget_text(uint64_t base) {
  return budget_text_over(base, address_space_room(), cgroup_room(), kUnbounded);
}

std::string not_enough_memory_text(const std::string& verb, const std::string& name, std::optional<uint64_t> size,
                                   const std::string& within, const std::string& why) {
  std::string text = "not enough memory to " + verb + " " + name;
  if (size) text += " (" + progress::byte_size(static_cast<double>(*size)) + ")";
  text += " within the " + within + ": ";
  rlimit space{};
  if (!why.empty()) {
    text += why;
  } else if (!within.ends_with(" budget")) {
    text += "the work needed more than that";  // within names the limit that bounds it
  } else if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    // Under an address-space limit that leaves the process more than the budget, an
    // allocation fails at the limit all the same, whatever the budget.
    text += "the process reached its address-space limit (" + budget_text(space.rlim_cur) + ", ulimit -v)";
  } else {
    text += std::string("the system gave the process less memory than that (a smaller --memory-budget or ") +
            MEMORY_BUDGET_VARIABLE + " keeps larger inputs on the bounded path)";
  }
  return text;
}

uint64_t memory_headroom() { return std::min(system_headroom(), budget_room()); }

uint64_t cache_room(uint64_t held) {
  const uint64_t room = std::min(hard_headroom(), budget_room());
  return room >= UINT64_MAX - held ? UINT64_MAX / 2 : (held + room) / 2;
}

namespace {

// Set once a service program bounded the allocator's arenas.
std::atomic<bool> arenas_bounded{false};
// The stack of a thread when the system's default cannot be read.
constexpr uint64_t DEFAULT_STACK = uint64_t{8} << 20;

bool arena_count_set_by_user() {
  const char* set = std::getenv("MALLOC_ARENA_MAX");
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return set || (tunables && std::strstr(tunables, "glibc.malloc.arena_max"));
}

}  // namespace

void limit_allocator_arenas(int most) {
#if defined(__GLIBC__)
  if (!arena_count_set_by_user()) ::mallopt(M_ARENA_MAX, most);
  arenas_bounded = true;
#else
  (void)most;
#endif
}

uint64_t thread_stack_bytes() {
  uint64_t stack = DEFAULT_STACK;
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    size_t size = 0;
    if (::pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) stack = size;
    ::pthread_attr_destroy(&attr);
  }
#endif
  return stack;
}

bool allocator_arenas_bounded() {
#if defined(__GLIBC__)
  return arenas_bounded || arena_count_set_by_user();
#else
  return true;
#endif
}

uint64_t thread_address_cost() { return thread_stack_bytes() + (allocator_arenas_bounded() ? 0 : ARENA_RESERVE); }

void limit_thread_stacks(size_t bytes) {
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) return;
  size_t now = 0;
  if (::pthread_attr_getstacksize(&attr, &now) == 0 && now > bytes && ::pthread_attr_setstacksize(&attr, bytes) == 0)
    (void)::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
#else
  (void)bytes;
#endif
}

void give_back_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void map_large_blocks_on_their_own(size_t threshold) {
#if defined(__GLIBC__)
  const char* set = std::getenv("MALLOC_MMAP_THRESHOLD_");
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (!set && !(tunables && std::strstr(tunables, "glibc.malloc.mmap_threshold")))
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold));
#else
  (void)threshold;
#endif
}

}  // namespace qz7

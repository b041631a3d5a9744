#include "memory.h"

#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "memory_budget.h"

namespace qz7 {
namespace {

constexpr uint64_t kUnbounded = UINT64_MAX;

// The first line of a small file, or "" when it cannot be read.
std::string first_line(const std::string& path) {
  std::ifstream f(path);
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

uint64_t address_space_room() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kUnbounded;
  std::ifstream statm("/proc/self/statm");  // the size in pages comes first
  uint64_t pages = 0;
  if (!(statm >> pages)) return kUnbounded;
  return room(lim.rlim_cur, pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
}

uint64_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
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
  std::ifstream mountinfo("/proc/self/mountinfo");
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

// The least room under the limits of group and of every group above it.
uint64_t group_room(const Mount& mount, std::string group, const char* limit_file, const char* usage_file) {
  if (mount.point.empty()) return kUnbounded;
  if (mount.root != "/" && group.starts_with(mount.root)) group.erase(0, mount.root.size());
  uint64_t least = kUnbounded;
  while (true) {
    while (!group.empty() && group.back() == '/') group.pop_back();
    const std::string dir = mount.point + group + "/";
    least = std::min(least, room(number_in(dir + limit_file), number_in(dir + usage_file)));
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
  std::ifstream cgroup("/proc/self/cgroup");
  for (std::string line; std::getline(cgroup, line);) {
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (controllers.empty()) {
      least = std::min(least, group_room(v2, path, "memory.max", "memory.current"));
    } else if (has_option(controllers, "memory")) {
      least = std::min(least, group_room(v1, path, "memory.limit_in_bytes", "memory.usage_in_bytes"));
    }
  }
  return least;
}

}  // namespace

bool address_space_limited() {
  rlimit lim{};
  return ::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY;
}

uint64_t system_headroom() { return std::min({address_space_room(), cgroup_room(), available_memory()}); }

uint64_t budget_in_force(uint64_t base) {
  const uint64_t system = system_headroom();
  return std::min(memory_budget(), system > UINT64_MAX - base ? UINT64_MAX : base + system);
}

std::string budget_in_force_text(uint64_t base) {
  const uint64_t budget = memory_budget();
  const uint64_t space = address_space_room(), group = cgroup_room(), available = available_memory();
  const uint64_t system = std::min({space, group, available});
  if (system == kUnbounded || system >= budget || base + system >= budget) return budget_text(budget) + " budget";
  const char* which = system == space   ? "its address-space limit"
                      : system == group ? "its control group's memory limit"
                                        : "the memory the system has available";
  return budget_text(base + system) + " the system lets the process hold (" + which + "; the budget is " +
         budget_text(budget) + ")";
}

uint64_t memory_headroom() { return std::min(system_headroom(), budget_room()); }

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

/*
 * Interns path segments as tree nodes through a hash table keyed by parent and segment, so equal
 * paths get equal ids. child probes from the hash to a match or an empty slot, and adds a node
 * only in the latter case. Growing keeps the table at most half full, so a probe always meets an
 * empty slot.
 */
#include "path_table.h"

#include "framework/support/errors.h"

namespace qz7::jsondoc {
namespace {

inline uint64_t mix(uint64_t h) {
  h ^= h >> 32;
  h *= 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  return h;
}

uint64_t hash_segment(uint32_t parent, std::string_view seg) {
  uint64_t h = 0x243F6A8885A308D3ull ^ (uint64_t{parent} * 0xC2B2AE3D27D4EB4Full) ^ seg.size();
  const char* p = seg.data();
  size_t n = seg.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h ^ w) * 0xFF51AFD7ED558CCDull;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return mix(h ^ w ^ (uint64_t{n} << 59));
}

}  // namespace

// The root is in no slot, so grow starts at id 1. The slot count must stay a power of two for the
// masks.
PathTable::PathTable() : slots_(1024, 0) { nodes_.push_back({0, 0, {}}); }

void PathTable::grow() {
  std::vector<uint32_t> slots(slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (uint32_t id = 1; id < nodes_.size(); ++id) {
    size_t i = nodes_[id].hash & mask;
    while (slots[i]) i = (i + 1) & mask;
    slots[i] = id + 1;
  }
  slots_.swap(slots);
}

uint32_t PathTable::child(uint32_t parent, std::string_view seg, bool keep_segment) {
  const uint64_t h = hash_segment(parent, seg);
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  while (const uint32_t slot = slots_[i]) {
    const Node& n = nodes_[slot - 1];
    if (n.hash == h && n.parent == parent && n.seg == seg) return slot - 1;
    i = (i + 1) & mask;
  }
  if (nodes_.size() >= kMaxNodes) throw ValueError("too many distinct paths");
  // A deque does not move its strings as it grows, so the views in the nodes stay valid.
  if (keep_segment) seg = kept_.emplace_back(seg);
  const auto id = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back({h, parent, seg});
  slots_[i] = id + 1;
  if (nodes_.size() * 2 > slots_.size()) grow();
  return id;
}

}  // namespace qz7::jsondoc

/*
 * Keeps one list per parent key, ordered by falling count, and for the encoder also a hash table
 * from (key, item) to list position. The encoder calls use; the decoder mirrors it with take for a
 * known pair and add for a new one. Both go through bump, so the lists stay identical. use needs
 * position tracking on, as the table is otherwise empty.
 */
#include "conditional_rank.h"

#include <algorithm>

namespace qz7::columnar {

namespace {

inline uint64_t pair_key(uint32_t key, uint32_t item) { return (uint64_t{key} << 32) | item; }
// Fibonacci hashing: the top bits of the product depend on every bit of k.
inline size_t pair_hash(uint64_t k, size_t mask) {
  const uint64_t m = (k ^ (k >> 29)) * 0x9E3779B97F4A7C15ULL;
  return static_cast<size_t>(m >> 32) & mask;
}

}  // namespace

ConditionalRanks::ConditionalRanks(size_t keys, bool track_positions) : lists_(keys), track_(track_positions) {
  if (track_) {
    slot_keys_.assign(1024, 0);
    slot_pos_.assign(1024, 0);
  }
}

void ConditionalRanks::grow() {
  std::vector<uint64_t> keys(slot_keys_.size() * 2, 0);
  std::vector<uint32_t> pos(slot_pos_.size() * 2, 0);
  const size_t mask = keys.size() - 1;
  for (size_t i = 0; i < slot_keys_.size(); ++i) {
    // Position 0 marks a free slot, hence the stored position + 1.
    if (!slot_pos_[i]) continue;
    size_t h = pair_hash(slot_keys_[i], mask);
    while (pos[h]) h = (h + 1) & mask;
    keys[h] = slot_keys_[i];
    pos[h] = slot_pos_[i];
  }
  slot_keys_.swap(keys);
  slot_pos_.swap(pos);
}

uint32_t* ConditionalRanks::find(uint32_t key, uint32_t item) {
  const uint64_t k = pair_key(key, item);
  const size_t mask = slot_keys_.size() - 1;
  for (size_t h = pair_hash(k, mask); slot_pos_[h]; h = (h + 1) & mask)
    if (slot_keys_[h] == k) return &slot_pos_[h];
  return nullptr;
}

void ConditionalRanks::insert(uint32_t key, uint32_t item, uint32_t pos) {
  // Growing past half full keeps free slots, which end the probe loops; it must precede the mask,
  // which depends on the table size.
  if ((used_ + 1) * 2 > slot_keys_.size()) grow();
  const uint64_t k = pair_key(key, item);
  const size_t mask = slot_keys_.size() - 1;
  size_t h = pair_hash(k, mask);
  while (slot_pos_[h]) h = (h + 1) & mask;
  slot_keys_[h] = k;
  slot_pos_[h] = pos + 1;
  ++used_;
}

// With counts 5, 3, 3, 3 and pos 3, the entry swaps with position 1 and the counts become 5, 4, 3,
// 3: still falling, with only two entries moved.
size_t ConditionalRanks::bump(uint32_t key, size_t pos) {
  auto& list = lists_[key];
  const uint32_t count = list[pos].count;
  // The first entry of the same count: counts fall along the list.
  const auto first = std::partition_point(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(pos),
                                          [count](const Entry& e) { return e.count > count; });
  const auto to = static_cast<size_t>(first - list.begin());
  if (to != pos) {
    std::swap(list[to], list[pos]);
    if (track_) {
      *find(key, list[pos].item) = static_cast<uint32_t>(pos) + 1;
      *find(key, list[to].item) = static_cast<uint32_t>(to) + 1;
    }
  }
  ++list[to].count;
  return to;
}

int64_t ConditionalRanks::use(uint32_t key, uint32_t item) {
  if (uint32_t* at = find(key, item)) {
    // Copied first, because bump may overwrite the slot.
    const size_t pos = *at - 1;
    bump(key, pos);
    return static_cast<int64_t>(pos);
  }
  auto& list = lists_[key];
  // Runs before push_back, so the list size is the new entry's position.
  insert(key, item, static_cast<uint32_t>(list.size()));
  list.push_back({item, 1});
  return -1;
}

uint32_t ConditionalRanks::take(uint32_t key, size_t pos) {
  const uint32_t item = lists_[key][pos].item;
  bump(key, pos);
  return item;
}

void ConditionalRanks::add(uint32_t key, uint32_t item) { lists_[key].push_back({item, 1}); }

}  // namespace qz7::columnar

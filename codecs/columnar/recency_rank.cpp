/*
 * Turns an item into its recency rank, or a rank back into its item, and records the use in the
 * same call. In tree mode each use frees the item's old slot and occupies the next one, so slot
 * order is age order. An encoder calls only use; a decoder calls add_new for new items and take
 * for repeats. The two must not be mixed on one object, because last_ starts to be filled at the
 * first use.
 */
#include "recency_rank.h"

#include <algorithm>

namespace qz7::columnar {

RecencyRanks::RecencyRanks(size_t uses, size_t items) : items_(items), small_(items <= kListed) {
  if (small_) {
    recent_.reserve(items);
    return;
  }
  // With at most `items` live slots, a pack of 2 * items + 1024 slots frees at least items + 1024,
  // which spreads its linear cost over many uses.
  const size_t slots = std::max<size_t>(std::min(uses, 2 * items + 1024), 1);
  tree_.assign(slots + 1, 0);
  owner_.assign(slots, kDead);
  while (top_ * 2 <= slots) top_ *= 2;
}

void RecencyRanks::add(size_t slot, int delta) {
  for (size_t i = slot + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
}

int64_t RecencyRanks::prefix(size_t slot) const {
  int64_t s = 0;
  for (size_t i = slot + 1; i > 0; i -= i & (~i + 1)) s += tree_[i];
  return s;
}

void RecencyRanks::pack() {
  // Live slots keep their order at the front; the tree is rebuilt in one pass.
  size_t j = 0;
  for (size_t s = 0; s < time_; ++s) {
    const uint32_t id = owner_[s];
    if (id == kDead) continue;
    owner_[j] = id;
    if (!last_.empty()) last_[id] = static_cast<int64_t>(j);
    ++j;
  }
  std::fill(owner_.begin() + static_cast<std::ptrdiff_t>(j), owner_.end(), kDead);
  std::fill(tree_.begin(), tree_.end(), 0);
  for (size_t i = 1; i <= j; ++i) tree_[i] = 1;
  // Each node passes its finished sum to its parent; children have lower indexes, so one ascending
  // pass is enough.
  for (size_t i = 1; i < tree_.size(); ++i) {
    const size_t up = i + (i & (~i + 1));
    if (up < tree_.size()) tree_[up] += tree_[i];
  }
  time_ = j;
}

void RecencyRanks::occupy(uint32_t id) {
  if (time_ == owner_.size()) pack();
  owner_[time_] = id;
  if (!last_.empty()) last_[id] = static_cast<int64_t>(time_);
  add(time_++, 1);
  ++live_;
}

int64_t RecencyRanks::use(uint32_t id) {
  if (small_) {
    size_t k = 0;
    while (k < recent_.size() && recent_[k] != id) ++k;
    if (k == recent_.size()) {
      recent_.insert(recent_.begin(), id);
      return -1;
    }
    // Ranges overlap and shift right, so the copy must run from the back.
    std::copy_backward(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(k),
                       recent_.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    recent_[0] = id;
    return static_cast<int64_t>(k);
  }
  if (last_.empty()) last_.assign(items_, -1);
  const int64_t prev = last_[id];
  int64_t rank = -1;
  if (prev >= 0) {
    const auto slot = static_cast<size_t>(prev);
    // Counts the live slots newer than this one: after A, B, C in slots 0 to 2, using A gives 3 -
    // 1 = 2.
    rank = static_cast<int64_t>(live_) - prefix(slot);
    add(slot, -1);
    owner_[slot] = kDead;
    --live_;
  }
  occupy(id);
  return rank;
}

bool RecencyRanks::add_new(uint32_t id) {
  if (small_) {
    if (recent_.size() >= items_) return false;
    recent_.insert(recent_.begin(), id);
    return true;
  }
  if (live_ >= items_ || live_ >= owner_.size()) return false;
  occupy(id);
  return true;
}

bool RecencyRanks::take(uint64_t rank, uint32_t& id) {
  if (small_) {
    if (rank >= recent_.size()) return false;
    const auto k = static_cast<std::ptrdiff_t>(rank);
    id = recent_[rank];
    std::copy_backward(recent_.begin(), recent_.begin() + k, recent_.begin() + k + 1);
    recent_[0] = id;
    return true;
  }
  if (rank >= live_) return false;
  // The slot holding the (live_ - rank)-th live slot, counted from the oldest.
  uint64_t want = live_ - rank;
  size_t pos = 0;
  // The strict comparison stops just before the slot that completes the count. With slots 0 to 2
  // live and rank 0, want is 3: step 2 skips two live slots, leaving want 1, step 1 stays, and
  // slot 2 is found.
  for (size_t step = top_; step; step >>= 1) {
    const size_t next = pos + step;
    if (next < tree_.size() && static_cast<uint64_t>(tree_[next]) < want) {
      pos = next;
      want -= static_cast<uint64_t>(tree_[next]);
    }
  }
  const size_t slot = pos;  // tree index pos + 1 is slot pos
  id = owner_[slot];
  // Freed before occupy, so that a pack there drops the old slot.
  add(slot, -1);
  owner_[slot] = kDead;
  --live_;
  occupy(id);
  return true;
}

}  // namespace qz7::columnar

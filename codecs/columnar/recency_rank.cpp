#include "recency_rank.h"

#include <algorithm>

namespace qz7::columnar {

RecencyRanks::RecencyRanks(size_t uses, size_t items) : small_(items <= kListed) {
  if (small_) {
    recent_.reserve(items);
    return;
  }
  tree_.assign(uses + 1, 0);
  owner_.assign(uses, 0);
  last_.assign(items, -1);
  while ((size_t{top_} << 1) <= uses) top_ <<= 1;
}

void RecencyRanks::add(size_t slot, int delta) {
  for (size_t i = slot + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
}

int64_t RecencyRanks::prefix(size_t slot) const {
  int64_t s = 0;
  for (size_t i = slot + 1; i > 0; i -= i & (~i + 1)) s += tree_[i];
  return s;
}

int64_t RecencyRanks::use(uint32_t id) {
  if (small_) {
    size_t k = 0;
    while (k < recent_.size() && recent_[k] != id) ++k;
    if (k == recent_.size()) {
      recent_.insert(recent_.begin(), id);
      return -1;
    }
    std::copy_backward(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(k),
                       recent_.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    recent_[0] = id;
    return static_cast<int64_t>(k);
  }
  const int64_t prev = last_[id];
  int64_t rank = -1;
  if (prev >= 0) {
    rank = static_cast<int64_t>(live_) - prefix(static_cast<size_t>(prev));
    add(static_cast<size_t>(prev), -1);
    --live_;
  }
  last_[id] = static_cast<int64_t>(time_);
  owner_[time_] = id;
  add(time_++, 1);
  ++live_;
  return rank;
}

void RecencyRanks::add_new(uint32_t id) {
  if (small_) {
    recent_.insert(recent_.begin(), id);
    return;
  }
  owner_[time_] = id;
  add(time_++, 1);
  ++live_;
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
  if (rank >= live_ || time_ >= owner_.size()) return false;
  // The slot holding the (live_ - rank)-th set bit, counted from the oldest.
  uint64_t want = live_ - rank;
  size_t pos = 0;
  for (size_t step = top_; step; step >>= 1) {
    const size_t next = pos + step;
    if (next < tree_.size() && static_cast<uint64_t>(tree_[next]) < want) {
      pos = next;
      want -= static_cast<uint64_t>(tree_[next]);
    }
  }
  const size_t slot = pos;  // tree index pos + 1 is slot pos
  id = owner_[slot];
  add(slot, -1);
  owner_[time_] = id;
  add(time_++, 1);
  return true;
}

}  // namespace qz7::columnar

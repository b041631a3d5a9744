// Move-to-front ranks in O(log n) per item, for vocabulary codes.
//
// The rank of an item is the number of distinct items used since its own last use
// (0: the item used last). Both sides keep one Fenwick tree over use times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qz7::columnar {

class RecencyRanks {
 public:
  // uses: how many uses there will be at most; items: how many distinct items at most
  // (a few items are kept in a plain move-to-front list instead of the tree).
  RecencyRanks(size_t uses, size_t items);

  // Encoder: the rank of item `id` before this use, or -1 on its first use; then
  // records the use. Ids must be below `items`.
  int64_t use(uint32_t id);

  // Decoder: the item of rank `rank` (0 = most recent), recorded as used again.
  // Returns false when fewer than rank + 1 distinct items were used so far.
  bool take(uint64_t rank, uint32_t& id);

  // Decoder: records the first use of a new item.
  void add_new(uint32_t id);

 private:
  static constexpr size_t kListed = 48;  // at most this many items: a plain list
  bool small_;
  std::vector<uint32_t> recent_;  // small: items, most recent first
  void add(size_t slot, int delta);
  int64_t prefix(size_t slot) const;  // set slots in [0, slot]
  std::vector<int32_t> tree_;
  std::vector<uint32_t> owner_;  // item of each used slot
  std::vector<int64_t> last_;    // slot of each item's last use (encoder)
  size_t time_ = 0;
  size_t live_ = 0;
  unsigned top_ = 1;
};

}  // namespace qz7::columnar

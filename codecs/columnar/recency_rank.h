// Move-to-front ranks in O(log n) per item, for vocabulary codes.
//
// The rank of an item is the number of distinct items used since its own last use
// (0: the item used last). A few items live in a plain move-to-front list; more live
// in a Fenwick tree over use slots, where each item holds the slot of its last use.
// When the slots run out the live ones are packed to the front, so the tree stays
// about twice as large as the vocabulary, whatever the number of uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qz7::columnar {

class RecencyRanks {
 public:
  // uses: how many uses there will be at most; items: how many distinct items at most.
  RecencyRanks(size_t uses, size_t items);

  // Encoder: the rank of item `id` before this use, or -1 on its first use; then
  // records the use. Ids must be below `items`.
  int64_t use(uint32_t id);

  // Decoder: the item of rank `rank` (0 = most recent), recorded as used again.
  // Returns false when fewer than rank + 1 distinct items were used so far.
  bool take(uint64_t rank, uint32_t& id);

  // Decoder: records the first use of a new item; false when more than `items`
  // distinct items would be live.
  bool add_new(uint32_t id);

 private:
  static constexpr size_t kListed = 48;  // at most this many items: a plain list
  static constexpr uint32_t kDead = UINT32_MAX;

  void add(size_t slot, int delta);
  int64_t prefix(size_t slot) const;  // live slots in [0, slot]
  // Records a use of id in the next slot, packing the live slots first when needed.
  void occupy(uint32_t id);
  void pack();

  size_t items_;
  bool small_;
  std::vector<uint32_t> recent_;  // small: items, most recent first
  std::vector<int32_t> tree_;     // Fenwick tree over slots (1-based)
  std::vector<uint32_t> owner_;   // item of each slot, kDead when no longer live
  std::vector<int64_t> last_;     // encoder: slot of each item's last use, -1 if none
  size_t time_ = 0;               // next free slot
  size_t live_ = 0;
  size_t top_ = 1;                // highest power of two <= slots
};

}  // namespace qz7::columnar

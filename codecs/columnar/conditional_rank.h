// Ranks of vocabulary items beside each item of a parent column, most frequent first.
//
// For every parent key the items seen with it form a list ordered by how often they
// were seen with that key (a new item enters at the end with count 1; an item whose
// count grows swaps with the first item of its old count). Both sides replay the
// same uses, so the lists agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qz7::columnar {

class ConditionalRanks {
 public:
  // keys: parent keys are below this. track_positions: the encoder looks items up.
  ConditionalRanks(size_t keys, bool track_positions);

  size_t size(uint32_t key) const { return lists_[key].size(); }

  // Encoder: the position of item in key's list before this use, or -1 when it was
  // not there; then records the use.
  int64_t use(uint32_t key, uint32_t item);

  // Decoder: the item at position pos (< size(key)) of key's list, recorded as used.
  uint32_t take(uint32_t key, size_t pos);

  // Decoder: records the first use of item beside key.
  void add(uint32_t key, uint32_t item);

 private:
  struct Entry {
    uint32_t item;
    uint32_t count;
  };
  // Counts the use of the entry at pos; returns its new position.
  size_t bump(uint32_t key, size_t pos);
  uint32_t* find(uint32_t key, uint32_t item);
  void insert(uint32_t key, uint32_t item, uint32_t pos);
  void grow();

  std::vector<std::vector<Entry>> lists_;
  bool track_;
  // (key, item) -> position + 1, open addressing.
  std::vector<uint64_t> slot_keys_;
  std::vector<uint32_t> slot_pos_;
  size_t used_ = 0;
};

}  // namespace qz7::columnar

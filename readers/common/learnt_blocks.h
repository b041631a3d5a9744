// The blocks a reader reads outside a scan to learn what the scan needs (a column's
// type, whether it holds truth values), counted in the figures of the scan that
// follows, each once: a block the scan reads again, or one learnt twice, is one block
// the answer read, so that no whole scan reports more than the archive holds.
//
// Plain C++; thread-safe (a reader learns on several decode threads at once).
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "framework/support/varint.h"

namespace qz7::readers {

// Offsets of the blocks a scan read through its fetch.
using ReadOffsets = std::set<u128>;

// The blocks a scan reads through its fetch, each counted once: their offsets and the
// bytes of those blocks. add is thread-safe (a fetch on several workers); read the
// fields once the scan is over.
struct Scanned {
  ReadOffsets offsets;
  u128 bytes = 0;
  void add(u128 off, u128 clen) {
    std::lock_guard<std::mutex> hold(mu);
    if (offsets.insert(off).second) bytes += clen;
  }
  std::mutex mu;
};

class LearntBlocks {
 public:
  // A block of clen bytes at offset off of the blocks payload was read.
  void add(u128 off, u128 clen) {
    std::lock_guard<std::mutex> hold(mu_);
    blocks_.emplace(off, clen);
  }

  // What was learnt since the last take (and no more): the blocks, by offset.
  std::map<u128, u128> take() {
    std::lock_guard<std::mutex> hold(mu_);
    return std::exchange(blocks_, {});
  }

  // Puts blocks taken back (a scan that did not count them).
  void give_back(const std::map<u128, u128>& blocks) {
    std::lock_guard<std::mutex> hold(mu_);
    blocks_.insert(blocks.begin(), blocks.end());
  }

 private:
  std::mutex mu_;
  std::map<u128, u128> blocks_;  // offset -> compressed length
};

// The blocks of learnt that the scan did not read itself (scanned; null: none known),
// as (count, bytes).
inline std::pair<u128, u128> unscanned(const std::map<u128, u128>& learnt, const ReadOffsets* scanned) {
  u128 blocks = 0, bytes = 0;
  for (const auto& [off, clen] : learnt) {
    if (scanned && scanned->count(off)) continue;
    ++blocks;
    bytes += clen;
  }
  return {blocks, bytes};
}

}  // namespace qz7::readers

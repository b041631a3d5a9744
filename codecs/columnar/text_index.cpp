/*
 * Gives each distinct text a dense id through an open-addressing hash table with linear probing. A
 * slot holds an id, which indexes the parallel vectors items_ and hashes_; nothing is removed, so
 * probing needs no deletion marks.
 */
#include "text_index.h"

#include <cstring>

namespace qz7::columnar {

namespace {

inline uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

}  // namespace

uint64_t hash_text(std::string_view t) {
  constexpr uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL;
  uint64_t h = k0 ^ t.size();
  const char* p = t.data();
  size_t n = t.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h ^ w, k1);
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t w = 0;
    // The last 1 to 7 bytes are zero-padded; the length mixed into the seed tells "a" from "a"
    // plus a zero byte.
    std::memcpy(&w, p, n);
    h = mix(h ^ w, k1 ^ n);
  }
  return mix(h, k0);
}

void TextIndex::grow() {
  const size_t cap = slots_.empty() ? 64 : slots_.size() * 2;
  slots_.assign(cap, 0);
  mask_ = cap - 1;
  for (uint32_t id = 0; id < items_.size(); ++id) {
    size_t h = hashes_[id] & mask_;
    while (slots_[h]) h = (h + 1) & mask_;
    slots_[h] = id + 1;
  }
}

uint32_t TextIndex::intern(std::string_view text) {
  // Keeps at least half the slots empty, so the probe loop ends; 64 slots grow once 32 texts are
  // held.
  if ((items_.size() + 1) * 2 > slots_.size()) grow();
  const uint64_t hv = hash_text(text);
  size_t h = hv & mask_;
  while (const uint32_t s = slots_[h]) {
    if (hashes_[s - 1] == hv && items_[s - 1] == text) return s - 1;
    h = (h + 1) & mask_;
  }
  const auto id = static_cast<uint32_t>(items_.size());
  slots_[h] = id + 1;
  items_.push_back(text);
  hashes_.push_back(hv);
  return id;
}

}  // namespace qz7::columnar

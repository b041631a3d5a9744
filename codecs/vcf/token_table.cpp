/*
 * Gives each distinct token an index and a count through a hash table with linear probing. Tokens,
 * counts and hashes lie in parallel vectors by index, and slots_ only points into them, so growing
 * rebuilds slots_ alone and indices stay valid.
 */
#include "token_table.h"

#include <cstring>

namespace qz7::vcf {

uint64_t TokenTable::hash(std::string_view token) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ token.size();
  const char* p = token.data();
  size_t n = token.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 29);
}

void TokenTable::grow() {
  std::vector<size_t> slots(slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (size_t id = 0; id < tokens_.size(); ++id) {
    // The slot count stays a power of two, so the mask replaces a modulo; stored hashes spare
    // rereading the tokens.
    size_t i = hashes_[id] & mask;
    while (slots[i]) i = (i + 1) & mask;
    slots[i] = id + 1;
  }
  slots_.swap(slots);
}

size_t TokenTable::find(std::string_view token) const {
  const uint64_t h = hash(token);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask; const size_t slot = slots_[i]; i = (i + 1) & mask)
    if (hashes_[slot - 1] == h && tokens_[slot - 1] == token) return slot - 1;
  return kAbsent;
}

size_t TokenTable::count(std::string_view token) {
  const uint64_t h = hash(token);
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  for (; const size_t slot = slots_[i]; i = (i + 1) & mask) {
    if (hashes_[slot - 1] == h && tokens_[slot - 1] == token) {
      ++counts_[slot - 1];
      return slot - 1;
    }
  }
  const size_t id = tokens_.size();
  tokens_.push_back(token);
  counts_.push_back(1);
  hashes_.push_back(h);
  slots_[i] = id + 1;
  // Keeps the table at most half full, so every probe meets an empty slot and ends. The 129th
  // token grows 256 slots to 512.
  if (tokens_.size() * 2 > slots_.size()) grow();
  return id;
}

}  // namespace qz7::vcf

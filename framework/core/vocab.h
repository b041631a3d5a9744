// Vocabulary blocks and frequency-ranked vocabularies.
//
// Vocabulary block: varint(count), then each item as UTF-8 bytes followed by one
// 0x00 byte. No item may hold U+0000, the only delimiter.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qz7 {

// Appends the vocabulary block of items (already UTF-8). An item holding a 0x00
// byte throws ValueError: a reader would split it in two.
void put_vocab(std::string& out, const std::vector<std::string_view>& items);

// Items ranked by count, highest first; equal counts keep the order of first
// appearance. Items seen fewer than min_count times are left out.
struct Vocab {
  std::vector<std::string> list;                 // the ranked items
  std::unordered_map<std::string, size_t> ids;   // item -> position in list
};
Vocab build_vocab(const std::vector<std::string_view>& items, size_t min_count = 1);

}  // namespace qz7

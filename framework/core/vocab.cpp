/*
 * Serializes item lists and ranks distinct items by frequency. Writing a ranked list in its order
 * keeps each item's block position equal to its id.
 */
#include "vocab.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "framework/support/errors.h"
#include "framework/support/varint.h"

namespace qz7 {

void put_vocab(std::string& out, const std::vector<std::string_view>& items) {
  put_varint(out, static_cast<uint64_t>(items.size()));
  for (auto item : items) {
    // Checked item by item, so a throw leaves the count and earlier items in out.
    if (std::memchr(item.data(), 0, item.size()))
      throw ValueError("vocabulary item holds U+0000, the item delimiter");
    out.append(item);
    out.push_back('\0');
  }
}

Vocab build_vocab(const std::vector<std::string_view>& items, size_t min_count) {
  std::unordered_map<std::string_view, size_t> first;  // item -> index in order of appearance
  std::vector<std::string_view> distinct;
  std::vector<size_t> counts;
  for (auto item : items) {
    auto [it, fresh] = first.try_emplace(item, distinct.size());
    if (fresh) {
      distinct.push_back(item);
      counts.push_back(0);
    }
    ++counts[it->second];
  }
  std::vector<size_t> order(distinct.size());
  std::iota(order.begin(), order.end(), 0);
  // Stability keeps first-appearance order on ties: a, b, b, c ranks as b, a, c.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return counts[a] > counts[b]; });
  Vocab v;
  for (size_t i : order) {
    if (counts[i] < min_count) continue;
    // The id is the list size before the append below, so this line must come first.
    v.ids.emplace(std::string(distinct[i]), v.list.size());
    v.list.emplace_back(distinct[i]);
  }
  return v;
}

}  // namespace qz7

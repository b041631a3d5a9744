/*
 * Looks up code points from U+0080 upward by binary search in sorted tables of inclusive ranges,
 * and trims white space from either end of UTF-8 text. The inline functions of the header answer
 * ASCII themselves and come here for the rest. The two trimming functions decode a sequence only
 * where they meet a byte of 0x80 or above.
 */
#include "unicode_classes.h"

#include <algorithm>

#include "framework/support/utf8.h"

namespace qz7::osm {
namespace {

struct CodeRange {
  uint32_t lo, hi;
};
struct DigitRun {
  uint32_t lo, hi;
  int first_value;
};

#include "unicode_classes_table.inc"

template <class Range, size_t N>
const Range* find_range(const Range (&table)[N], uint32_t cp) {
  // Finds the first range that starts after cp, so the one before it is the sole candidate; this
  // needs the table sorted by lo without overlaps.
  const Range* it = std::upper_bound(table, table + N, cp, [](uint32_t v, const Range& r) { return v < r.lo; });
  if (it == table) return nullptr;
  --it;
  return cp <= it->hi ? it : nullptr;
}

}  // namespace

bool is_word_slow(uint32_t cp) { return find_range(kWordRanges, cp) != nullptr; }
bool is_space_slow(uint32_t cp) { return find_range(kSpaceRanges, cp) != nullptr; }

int digit_value_slow(uint32_t cp) {
  const DigitRun* r = find_range(kDigitRuns, cp);
  return r ? r->first_value + static_cast<int>(cp - r->lo) : -1;
}

size_t lstrip_offset(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<uint8_t>(s[pos]);
    if (b < 0x80) {
      if (!is_space(b)) return pos;
      ++pos;
      continue;
    }
    size_t next = pos;
    if (!is_space(next_code_point(s, next))) return pos;
    pos = next;
  }
  return pos;
}

size_t rstrip_length(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    const auto b = static_cast<uint8_t>(s[end - 1]);
    if (b < 0x80) {
      if (!is_space(b)) return end;
      --end;
      continue;
    }
    const size_t start = previous_code_point_start(s, end);
    size_t p = start;
    // A sequence that does not end exactly at end stops the trimming, so malformed tail bytes are
    // kept.
    if (!is_space(next_code_point(s, p)) || p != end) return end;
    end = start;
  }
  return end;
}

const char* unicode_version() { return kUnicodeVersion; }

}  // namespace qz7::osm

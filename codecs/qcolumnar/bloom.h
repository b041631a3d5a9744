// Bloom filters of high-cardinality text blocks and the "bloom" stream.
//
// A filter of m bits keeps bit p in byte p / 8 at value 1 << (p % 8). A value's
// BLOOM_K positions come from two 64-bit FNV-1a hashes of its bytes (h1 from the
// offset basis, h2 from the prime with its low bit set): position i is
// (h1 + i * h2) mod 2^64 mod m.
//
// Stream: varint nfilters, then per filter varint g, varint c, varint m and m / 8
// bytes of bits, in ascending (g, c).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/support/varint.h"

namespace qz7::qcolumnar {

constexpr unsigned BLOOM_K = 8;
constexpr uint64_t FNV_PRIME = 1099511628211ull;
constexpr uint64_t FNV_OFFSET = 14695981039346656037ull;

// A group of rows gets a filter of a text column when it holds at least this many
// distinct texts and at least two distinct texts per five rows.
constexpr size_t BLOOM_MIN_DISTINCT = 32;

// Filter size for n distinct values: 12 bits each, at least 64, rounded up to a
// multiple of 8.
inline u128 bloom_m(u128 n) {
  u128 t = n * 12;
  if (t < 64) t = 64;
  return (t + 7) / 8 * 8;
}

inline uint64_t fnv1a(std::string_view data, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char b : data) h = (h ^ b) * FNV_PRIME;
  return h;
}

// The positions of a value, one at a time.
class BloomPositions {
 public:
  // REQUIRES: m > 0.
  BloomPositions(std::string_view value, u128 m)
      : h1_(fnv1a(value, FNV_OFFSET)), h2_(fnv1a(value, FNV_PRIME) | 1), m_(m > UINT64_MAX ? 0 : static_cast<uint64_t>(m)) {}
  // Position i (0 <= i < BLOOM_K).
  uint64_t at(unsigned i) const {
    const uint64_t h = h1_ + i * h2_;  // wraps at 2^64
    return m_ ? h % m_ : h;            // an m of 2^64 or more leaves every hash as it is
  }

 private:
  uint64_t h1_, h2_;
  uint64_t m_;
};

// A filter of m bits (m / 8 bytes) holding every value. Throws ValueError for m = 0
// with values, IndexError when a position falls past the last whole byte (m not a
// multiple of 8).
std::string bloom_build(const std::vector<std::string_view>& distinct, u128 m);

// False when one of value's positions is clear in the filter (value is absent), true
// when all are set. Stops at the first clear bit. Throws ValueError for m = 0 and for
// a position past the bytes present.
bool bloom_maybe(std::string_view bits, u128 m, std::string_view value);

// Appends the entry of group g, column c to a bloom stream body when the group's
// cells qualify; returns whether it did.
bool append_bloom_entry(std::string& body, uint64_t g, uint64_t c, const std::vector<std::string_view>& cells);

// The stream from its entries: empty when there are none.
std::string finish_bloom_stream(const std::string& body, uint64_t nfilters);

// A parsed stream: (g, c) -> (m, bits); bits are views into the stream, cut at its
// end. A key given twice keeps the later entry.
using BloomFilters = std::map<std::pair<u128, u128>, std::pair<u128, std::string_view>>;

// Parses a stream ("truncated varint" / "varint too long" on bad varints); bytes after
// the last entry are ignored; an empty stream has no filters.
BloomFilters parse_bloom_stream(std::string_view blob);

}  // namespace qz7::qcolumnar

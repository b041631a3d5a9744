/*
 * Sets and tests bits at the places BloomPositions derives from a value and m, so a filter answers
 * correctly only with the m it was built with. append_bloom_entry adds qualifying groups to a
 * shared body; the caller counts the calls that returned true and hands that count to
 * finish_bloom_stream, which puts it in front. parse_bloom_stream reverses this, giving the m and
 * bits that bloom_maybe takes.
 */
#include "codecs/qcolumnar/bloom.h"

#include <unordered_set>

#include "framework/support/errors.h"

namespace qz7::qcolumnar {

std::string bloom_build(const std::vector<std::string_view>& distinct, u128 m) {
  if (distinct.empty()) return std::string(static_cast<size_t>(m / 8), '\0');
  if (m == 0) throw ValueError("bloom filter of 0 bits");
  std::string bits(static_cast<size_t>(m / 8), '\0');
  for (auto v : distinct) {
    const BloomPositions pos(v, m);
    for (unsigned i = 0; i < BLOOM_K; ++i) {
      const uint64_t p = pos.at(i);
      // With m = 12 there is one whole byte, so positions 8 to 11 land here.
      if (p / 8 >= bits.size()) throw IndexError("bytearray index out of range");
      bits[p / 8] = static_cast<char>(static_cast<unsigned char>(bits[p / 8]) | (1u << (p % 8)));
    }
  }
  return bits;
}

bool bloom_maybe(std::string_view bits, u128 m, std::string_view value) {
  if (m == 0) throw ValueError("bloom filter of 0 bits");
  const BloomPositions pos(value, m);
  for (unsigned i = 0; i < BLOOM_K; ++i) {
    const uint64_t p = pos.at(i);
    if (p / 8 >= bits.size()) throw ValueError("bloom filter shorter than its bit count");
    if (!((static_cast<unsigned char>(bits[p / 8]) >> (p % 8)) & 1)) return false;
  }
  return true;
}

bool append_bloom_entry(std::string& body, uint64_t g, uint64_t c, const std::vector<std::string_view>& cells) {
  // Distinct texts cannot outnumber cells, so small groups skip the hashing.
  if (cells.size() < BLOOM_MIN_DISTINCT) return false;
  std::unordered_set<std::string_view> seen;
  seen.reserve(cells.size());
  for (auto v : cells) seen.insert(v);
  const size_t d = seen.size();
  if (d < BLOOM_MIN_DISTINCT) return false;
  // Of 100 cells, 40 distinct texts pass and 39 do not.
  if (0.4 * static_cast<double>(cells.size()) > static_cast<double>(d)) return false;
  // 33 distinct texts need 396 bits, rounded up to 400, which is 50 bytes.
  const u128 m = bloom_m(d);
  put_varint(body, g);
  put_varint(body, c);
  put_varint(body, m);
  const size_t start = body.size();
  body.resize(start + static_cast<size_t>(m / 8), '\0');
  // Taken after the resize, which may move the buffer. Set order does not matter, since the bits
  // are only ORed in.
  auto* bits = reinterpret_cast<unsigned char*>(body.data() + start);
  for (auto v : seen) {
    const BloomPositions pos(v, m);
    for (unsigned i = 0; i < BLOOM_K; ++i) {
      const uint64_t p = pos.at(i);  // below m, so inside the m / 8 bytes (m is a multiple of 8)
      bits[p / 8] |= static_cast<unsigned char>(1u << (p % 8));
    }
  }
  return true;
}

std::string finish_bloom_stream(const std::string& body, uint64_t nfilters) {
  if (nfilters == 0) return {};
  std::string out;
  put_varint(out, nfilters);
  out.append(body);
  return out;
}

BloomFilters parse_bloom_stream(std::string_view blob) {
  BloomFilters filters;
  if (blob.empty()) return filters;
  size_t p = 0;
  const u128 nf = read_varint128(blob, p);
  for (u128 k = 0; k < nf; ++k) {
    // Every entry takes at least three bytes, so a count beyond the stream fails in
    // the varint reader before the loop runs long.
    const u128 g = read_varint128(blob, p);
    const u128 c = read_varint128(blob, p);
    const u128 m = read_varint128(blob, p);
    const u128 nb = m / 8;
    // Compared at 128 bits before narrowing, so a huge m cannot wrap to a small length. A cut
    // filter is kept, and bloom_maybe throws once a position passes its end.
    const size_t take = nb > blob.size() - p ? blob.size() - p : static_cast<size_t>(nb);
    filters[{g, c}] = {m, blob.substr(p, take)};
    p += take;
  }
  return filters;
}

}  // namespace qz7::qcolumnar

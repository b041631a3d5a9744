/*
 * Writes integers as varints and reads them back. The writers emit seven-bit groups from the low
 * end. Apart from a one-byte fast path in read_varint(), reads go through get_varint(), whose
 * status read_varint128() turns into an exception; the 64-bit readers build on that and differ in
 * how they treat larger values.
 */
#include "varint.h"

#include "errors.h"

namespace qz7 {

void put_varint(std::string& out, uint64_t v) {
  char tmp[10];
  size_t n = 0;
  while (v >= 0x80) {
    // 300 becomes AC 02: its low seven bits are 2C, flagged AC, and 300 >> 7 is 2.
    tmp[n++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  tmp[n++] = static_cast<char>(v);
  out.append(tmp, n);
}

void put_varint(std::string& out, u128 v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((static_cast<unsigned>(v) & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_varint_le(std::string& out, const uint8_t* le, size_t n) {
  while (n > 0 && le[n - 1] == 0) --n;
  if (n == 0) {
    out.push_back(0);
    return;
  }
  const size_t total_bits = n * 8;
  size_t bit = 0;
  // Highest set bit decides where the last group ends.
  size_t top = total_bits;
  {
    uint8_t hi = le[n - 1];
    int lead = 0;
    // hi is not zero, since zero top bytes were dropped above, so this loop ends.
    while (!(hi & 0x80)) {
      hi <<= 1;
      ++lead;
    }
    // For the bytes 2C 01, top is 16 - 7 = 9, so two groups are written.
    top -= lead;
  }
  while (true) {
    unsigned group = 0;
    for (int k = 0; k < 7; ++k) {
      size_t b = bit + k;
      if (b < total_bits && (le[b >> 3] >> (b & 7)) & 1) group |= 1u << k;
    }
    bit += 7;
    if (bit >= top) {
      out.push_back(static_cast<char>(group));
      return;
    }
    out.push_back(static_cast<char>(group | 0x80));
  }
}

VarintStatus get_varint(std::string_view buf, size_t& pos, u128& value) {
  u128 result = 0;
  unsigned shift = 0;
  size_t p = pos;
  const auto* data = reinterpret_cast<const uint8_t*>(buf.data());
  while (true) {
    if (p >= buf.size()) return VarintStatus::truncated;
    const uint8_t b = data[p++];
    // The tenth byte lands at shift 63 and reaches bit 69, hence the 128-bit result.
    result |= static_cast<u128>(b & 0x7F) << shift;
    if (!(b & 0x80)) {
      value = result;
      pos = p;
      return VarintStatus::ok;
    }
    shift += 7;
    if (shift > 63) return VarintStatus::too_long;
  }
}

u128 read_varint128(std::string_view buf, size_t& pos) {
  u128 v = 0;
  switch (get_varint(buf, pos, v)) {
    case VarintStatus::ok:
      return v;
    case VarintStatus::truncated:
      throw ValueError("truncated varint");
    case VarintStatus::too_long:
      break;
  }
  throw ValueError("varint too long");
}

uint64_t read_varint(std::string_view buf, size_t& pos) {
  // One-byte fast path: most counts and ids are below 128.
  if (pos < buf.size() && !(static_cast<uint8_t>(buf[pos]) & 0x80)) {
    return static_cast<uint8_t>(buf[pos++]);
  }
  const u128 v = read_varint128(buf, pos);
  return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
}

int64_t read_signed_varint(std::string_view buf, size_t& pos) {
  // Reading through a copy leaves pos unmoved when the range check throws.
  size_t p = pos;
  const u128 z = read_varint128(buf, p);
  if (z > UINT64_MAX) throw ValueError("signed varint out of range");
  pos = p;
  return unzigzag(static_cast<uint64_t>(z));
}

}  // namespace qz7

// The shared varint layouts.
//
// Varint: unsigned LEB128, seven bits a byte, least significant group first, 0x80 on
// every byte but the last; writers always use the fewest bytes (0 is the byte 0x00).
// Signed varint: zigzag (n >= 0 -> 2n, n < 0 -> 2|n| - 1), then varint.
//
// The reader accepts at most ten bytes: a tenth byte still flagged is "varint too
// long", so every value read is below 2^70. Non-minimal forms are accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz7 {

using u128 = unsigned __int128;
using i128 = __int128;

// Appends the varint of v (1 to 10 bytes for 64-bit values, up to 19 for 128-bit).
void put_varint(std::string& out, uint64_t v);
void put_varint(std::string& out, u128 v);

// Appends the varint of a non-negative integer of any size given as n little-endian
// bytes (trailing zero bytes allowed).
void put_varint_le(std::string& out, const uint8_t* le, size_t n);

// Zigzag of a 64-bit integer: always fits 64 bits.
inline uint64_t zigzag(int64_t n) {
  return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}
inline int64_t unzigzag(uint64_t z) {
  return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
}

// Appends the signed varint of v.
inline void put_signed_varint(std::string& out, int64_t v) { put_varint(out, zigzag(v)); }

enum class VarintStatus { ok, truncated, too_long };

// Reads one varint of buf at pos. On success stores the value and moves pos past it;
// on failure leaves pos and value untouched. Never reads outside buf.
VarintStatus get_varint(std::string_view buf, size_t& pos, u128& value);

// As get_varint, throwing ValueError("truncated varint") or ValueError("varint too long").
u128 read_varint128(std::string_view buf, size_t& pos);

// As read_varint128; values of 2^64 and above saturate to UINT64_MAX (callers compare
// counts and lengths with the bytes present before using them).
uint64_t read_varint(std::string_view buf, size_t& pos);

// Reads a signed varint whose zigzag form must fit 64 bits; larger ones throw
// ValueError("signed varint out of range").
int64_t read_signed_varint(std::string_view buf, size_t& pos);

}  // namespace qz7

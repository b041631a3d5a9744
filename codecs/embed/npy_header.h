// The preamble of a NumPy array file (.npy) and the element layout it announces.
//
// A file is: the magic 0x93 "NUMPY", a major and a minor version byte (1.0, 2.0 or
// 3.0), the header length (2 bytes little-endian for 1.0, 4 bytes for 2.0 and 3.0),
// the header (a Python literal dict with exactly the keys 'descr', 'fortran_order'
// and 'shape', padded with blanks and a line feed), then the array bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qz7::embed {

// How the bits of one element lane are ordered for prediction.
enum class LaneKind : uint8_t {
  unsigned_int,  // bool, uint: the bits as they are
  signed_int,    // int, datetime, timedelta: two's complement
  floating,      // IEEE 754 binary16/32/64
};

// The array as a flat sequence of lanes, in the order of the bytes on disk.
struct NpyLayout {
  size_t data_offset = 0;    // bytes of magic, versions, length field and header
  uint64_t elements = 0;     // product of the shape (1 for a 0-d array)
  LaneKind kind = LaneKind::unsigned_int;
  unsigned lane_bytes = 1;   // 1, 2, 4 or 8
  unsigned lanes = 1;        // lanes per element: 2 for complex, else 1
  bool big_endian = false;
  // Extents in memory order, the fastest-varying first (a Fortran-order array
  // lists its shape as written, a C-order one reversed); a complex array has the
  // extent 2 of its real and imaginary lanes in front.
  std::vector<uint64_t> memory_extents;

  uint64_t lane_count() const { return elements * lanes; }
  uint64_t data_bytes() const { return elements * lanes * lane_bytes; }
};

// Parses the preamble of file and checks that exactly the announced array bytes
// follow it. Returns nothing for anything it does not recognise: another magic or
// version, a header that is not the strict dict above, a dtype other than bool,
// int, uint, float (2, 4 or 8 bytes), complex (8 or 16 bytes), datetime64 or
// timedelta64, a truncated array or bytes after it. Never throws on content, never
// reads outside file; array sizes are checked against the bytes present before
// any product is trusted. Arrays above 2^40 bytes are not recognised either.
std::optional<NpyLayout> parse_npy(std::string_view file);

// The same for a preamble given alone (exactly the magic, versions, length field
// and header, nothing after) followed by array_bytes bytes elsewhere: the layout
// when the header is recognised and announces exactly that many bytes.
std::optional<NpyLayout> parse_npy_preamble(std::string_view preamble, uint64_t array_bytes);

}  // namespace qz7::embed

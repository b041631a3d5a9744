// HTTP Range header values: the one parser of them in the whole system.
//
// Every HTTP object service (the cold-tier gateway, the read-only S3 gateway, the
// cloud service) reads the header through range_to_serve and maps the three outcomes
// the same way: no range -> 200 and the whole entity; a range -> 206 with
// "Content-Range: bytes <start>-<end>/<total>"; ValueError -> 400;
// RangeNotSatisfiable -> 416 with "Content-Range: bytes */<total>". Callers tell the
// two errors apart by their type only and never show their text to a client.
//
// Link qz7_byte_range; no Python is involved. Module iceberg_front binds the same
// function and exception for Python callers.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

namespace qz7::http {

// An inclusive byte interval of an entity: 0 <= start <= end <= total - 1.
struct ByteRange {
  int64_t start = 0;
  int64_t end = 0;
  int64_t length() const { return end - start + 1; }
  bool operator==(const ByteRange&) const = default;
};

// A well-formed range that selects no byte of the entity (HTTP 416). Not a ValueError:
// a handler of malformed values does not catch it.
struct RangeNotSatisfiable : std::exception {
  const char* what() const noexcept override;
};

// The interval the value of a Range header selects in an entity of total bytes.
//
// - nullopt (serve the whole entity): no header, an empty value, or a value that does
//   not begin with exactly "bytes=" (another unit, another letter case, a leading blank).
// - Throws qz7::ValueError for a "bytes=" value that cannot be read: a suffix length
//   <= 0 ("suffix length must be positive"), an empty or non-integer part, several
//   ranges.
// - Throws RangeNotSatisfiable for a well-formed value outside the entity (always, for
//   an entity of 0 bytes, once the value is well formed).
//
// The text after "bytes=" splits at its first "-"; an end past the entity is clamped
// to its last byte; "-N" selects the last N bytes. A number is a decimal integer with
// an optional sign and blanks around it; numbers saturate at the 64-bit signed limits,
// which gives the outcome of unbounded integers for every entity size. Pure and
// thread-safe. REQUIRES: total >= 0.
std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> rng, int64_t total);

// What a service serves for the Range header of a request: parse_byte_range's outcome,
// except for a "bytes=" value that lists several ranges ("bytes=0-9,20-29"), which a
// server may answer with the whole entity: nullopt once every range of the list is
// well formed (else ValueError) and one of them at least selects a byte of the entity
// (else RangeNotSatisfiable). Blanks around the ranges are allowed and empty elements
// of the list skipped, so a list of one range is that range.
std::optional<ByteRange> range_to_serve(std::optional<std::string_view> rng, int64_t total);

}  // namespace qz7::http

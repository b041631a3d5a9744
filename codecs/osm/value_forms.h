// Value forms of OSM elements: coordinates as integer counts of 1e-7 degrees,
// timestamps as whole seconds since 1970-01-01T00:00:00Z (proleptic Gregorian, UTC,
// no leap seconds), and the checks that decide whether a value's text comes back
// unchanged from its number.
//
// Each form follows the interpreter's arithmetic exactly:
//   quant(s)      = round(float(s) * 1e7)          (one double product, ties to even)
//   fmt_coord(q)  = f"{q / 1e7:.7f}".rstrip("0").rstrip(".")
//   parse_ts(t)   = seconds of datetime.strptime(t, "%Y-%m-%dT%H:%M:%SZ") taken as UTC
//   fmt_ts(s)     = that instant written "%Y-%m-%dT%H:%M:%SZ", always four year digits
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "framework/support/civil_date.h"
#include "framework/support/varint.h"

namespace qz7::osm {

using i128 = __int128;

// Every number an encoder writes stays below this in magnitude, so deltas of two
// such numbers fit 64 bits and their zigzag form fits an unsigned 64-bit varint.
inline constexpr int64_t kMagnitudeBound = int64_t(1) << 62;

// ---- The value policy: canonical text and bounded magnitude ----
// True when text is the decimal form str(int) writes (-?(0|[1-9][0-9]*), never "-0")
// and |value| < kMagnitudeBound.
bool canonical_int(std::string_view text, int64_t& value);
// The same for a non-negative integer (0|[1-9][0-9]*).
bool canonical_uint(std::string_view text, uint64_t& value);
// True when fmt_ts(parse_ts(text)) == text.
bool canonical_timestamp(std::string_view text, int64_t& seconds);
// True when fmt_coord(quant(text)) == text and |quant(text)| < kMagnitudeBound.
bool canonical_coordinate(std::string_view text, int64_t& q);

// ---- The value forms ----
// float(text) for plain ASCII decimal text (white space, sign, digits with an
// optional point, optional exponent); nullopt for every other text (underscores,
// non-ASCII characters, inf/nan words, results out of the double range), which the
// caller hands to the interpreter.
std::optional<double> parse_ascii_float(std::string_view text);

// Writes fmt_coord(q) into buf (at least 64 bytes); returns its length.
size_t format_coordinate(char* buf, i128 q);

// Writes fmt_ts(seconds) into buf (at least 20 bytes); returns 20. Throws
// ValueError("year N is out of range") when the year lies outside 1..9999 and
// OverflowError("timestamp out of range for platform time_t") beyond 64 bits.
size_t format_timestamp(char* buf, i128 seconds);

// Decimal text of an integer (buf at least 41 bytes); returns its length.
size_t format_int(char* buf, i128 v);
size_t format_uint(char* buf, u128 v);

}  // namespace qz7::osm

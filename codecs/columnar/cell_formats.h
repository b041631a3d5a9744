// Numeric text forms of table cells, each with an exact inverse.
//
// A cell is stored as a number only when rendering the number gives back its text
// byte for byte; the parsers below accept only texts they can render again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codecs/columnar/layout.h"

namespace qz7::columnar {

extern const uint64_t kPow10[19];

// Number of decimal digits of v (1 for 0).
unsigned decimal_digits(uint64_t v);

// Appends the decimal digits of v.
void append_uint(std::string& out, uint64_t v);

// A decimal as written: [-]digits[.digits].
struct DecimalText {
  bool neg = false;
  uint64_t mantissa = 0;  // every digit, as one integer
  uint8_t scale = 0;      // digits after the point (0: no point)
  uint8_t int_digits = 0; // digits before the point, leading zeros included
};

// Parses [-]D+[.D+] with at most 18 significant digits, at most 18 digits after the
// point and at most 31 leading zeros. "-0", "-0.00" and the like are refused: the
// sign of zero has no place in the number.
bool parse_decimal(std::string_view text, DecimalText& out);

// Digits of the integer part of mantissa / 10^scale, without leading zeros (at least 1).
inline unsigned min_int_digits(uint64_t mantissa, unsigned scale) {
  return decimal_digits(mantissa / kPow10[scale]);
}

// Appends the text of a decimal: the integer part padded with zeros to int_digits,
// then the point and `scale` digits when scale > 0. REQUIRES scale <= 18.
void render_decimal(std::string& out, bool neg, uint64_t mantissa, unsigned scale, unsigned int_digits);

// When text (parsed as d) is a single-precision float printed with `precision`
// decimals (C's "%.<precision>f" of the float), stores the float's shortest decimal
// form in shortest and returns true. Any decimal equal to that form in value reads
// back as the same float, and render_binary32 then prints exactly text.
bool binary32_shortest(std::string_view text, const DecimalText& d, unsigned precision, DecimalText& shortest);

// Appends the float whose shortest form is [-]mantissa/10^scale printed with
// `precision` decimals. False when that is no finite float.
bool render_binary32(std::string& out, bool neg, uint64_t mantissa, unsigned scale, unsigned precision);

// The date or timestamp layout of text, when it has one this codec knows.
bool guess_date_format(std::string_view text, DateFormat& format);

// Days (date) or ticks of 10^-frac seconds (timestamp) since 1970-01-01 as written
// (the zone offset is not applied), years 0000 to 9999, and the offset code of the
// zone when the format has an offset. False when text is not exactly in `format` or
// names no real date, time or offset.
bool parse_datetime(std::string_view text, const DateFormat& format, int64_t& value, uint32_t& offset);

// Appends the text of a value and offset code of parse_datetime. False when the
// value lies outside years 0000 to 9999 or the offset code is out of range.
bool render_datetime(std::string& out, int64_t value, uint32_t offset, const DateFormat& format);

}  // namespace qz7::columnar

// Numbers in cells, read exactly: the interpreter's int() and float() rules on cell
// texts, and exact comparison of integers of any size with doubles. The ground the
// predicate tests of every queryable layout and every front end stand on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/support/varint.h"

namespace qz7::pushdown {

// v without one layer of surrounding double quotes (when it has two characters or
// more and starts and ends with one).
inline std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// The white space a number may carry around it: 0x09-0x0D, 0x20, 0x85, 0xA0.
inline bool is_number_space(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0; }

// The double a text spells (after unquote): white space around it ignored; a
// decimal number with optional sign, point and exponent, single underscores only
// between two digits; or inf, infinity, nan in any case, with a sign. Correctly
// rounded (ties to even); beyond the range gives an infinity, below it a zero or
// subnormal, of the written sign; NaN is the quiet NaN with the written sign.
// nullopt for any other text.
std::optional<double> parse_float(std::string_view v);

// An exact number: an integer of any size or a double (infinities and NaN included).
struct Num {
  enum class Kind : uint8_t { small, big, real };
  Kind kind = Kind::small;
  i128 i = 0;            // Kind::small: |i| < 2^127
  bool negative = false;  // Kind::big: sign and decimal magnitude (no leading zeros, >= 2^127)
  std::string digits;
  double r = 0;          // Kind::real

  static Num of_int(i128 v) {
    Num n;
    n.i = v;
    return n;
  }
  static Num of_real(double v) {
    Num n;
    n.kind = Kind::real;
    n.r = v;
    return n;
  }
  // An integer from its sign and decimal digits (leading zeros allowed).
  static Num of_digits(bool negative, std::string_view digits);
  // Any 128-bit integer, in the form of_digits gives it (of_int takes fewer than 39
  // digits).
  static Num of_wide(i128 v);
};

// -1, 0 or 1 as a < b, a == b, a > b exactly (an integer against a double compares
// their exact values), in the order a SQL engine (DuckDB) gives numbers: a NaN is
// greater than every number, +infinity included, and equal to any NaN.
int compare(const Num& a, const Num& b);

// compare for two doubles.
inline int compare_doubles(double a, double b) {
  if (a != a) return b != b ? 0 : 1;  // NaN
  if (b != b) return -1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// True when lo <= v <= hi, exactly, in compare's order: a NaN value lies within only
// a range whose upper bound is NaN (the bound above every number).
inline bool within(const Num& lo, const Num& v, const Num& hi) { return compare(lo, v) <= 0 && compare(v, hi) <= 0; }

// An integer cell as the interpreter's int() reads text: white space as parse_float
// ignores it around it, an optional sign, ASCII digits with single underscores
// between digits. nullopt otherwise.
std::optional<Num> parse_int_cell(std::string_view cell);

}  // namespace qz7::pushdown

// Normalised predicates (matchers) and the exact number comparisons behind zone
// pruning and row tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/qcolumnar/layout.h"

namespace qz7::qcolumnar {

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
};

// -1, 0 or 1 as a < b, a == b, a > b exactly (an integer against a double compares
// their exact values); 2 when unordered (a NaN takes part).
int compare(const Num& a, const Num& b);

// True when lo <= v <= hi, exactly; never for a NaN on any side.
inline bool within(const Num& lo, const Num& v, const Num& hi) {
  const int a = compare(lo, v), b = compare(v, hi);
  return (a == -1 || a == 0) && (b == -1 || b == 0);
}

// An integer cell as the interpreter's int() reads text: white space as parse_float
// ignores it around it, an optional sign, ASCII digits with single underscores
// between digits. nullopt otherwise.
std::optional<Num> parse_int_cell(std::string_view cell);

// One column's test.
struct Matcher {
  enum class Kind : uint8_t { range, frange, eq_text };
  Kind kind = Kind::range;
  size_t column = 0;
  Num lo, hi;              // range: inclusive bounds (integers, or doubles such as +-inf)
  double flo = 0, fhi = 0;  // frange: inclusive bounds
  // eq_text: the text as Latin-1 bytes; never equal to a cell when it holds a character
  // above U+00FF (matchable false). probe: the text for the bloom filters, one "?" per
  // character above U+00FF.
  std::string text;
  bool matchable = true;
  std::string probe;

  // Whether one cell passes, read as its text: eq_text also takes the cell without one
  // layer of surrounding double quotes.
  bool accepts(std::string_view cell) const;
  // Whether one cell passes, given by its value (a table whose cells are CSV fields):
  // eq_text takes the value alone.
  bool accepts_value(std::string_view value) const;
};

}  // namespace qz7::qcolumnar

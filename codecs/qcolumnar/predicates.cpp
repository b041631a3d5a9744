/*
 * Compares integers and doubles without rounding either side, and tests cells against a column's
 * matcher. A cell's text goes through parse_int_cell first and parse_float second, and the
 * resulting Num is held against the bounds by compare. Integers from text stay in an i128 up to 38
 * digits and become a sign with a digit string beyond that, so length does not limit precision.
 */
#include "codecs/qcolumnar/predicates.h"

#include <cmath>
#include <cstdio>

#include "codecs/qcolumnar/cells.h"

namespace qz7::qcolumnar {
namespace {

// Small integers hold at most this many digits, so every big one is larger in
// magnitude than every small one.
constexpr size_t kSmallDigits = 38;

int compare_big(const Num& a, const Num& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int mag;
  // Digit strings carry no leading zeros, so the longer one is larger; at equal length, text order
  // is number order.
  if (a.digits.size() != b.digits.size()) {
    mag = a.digits.size() < b.digits.size() ? -1 : 1;
  } else {
    const int c = a.digits.compare(b.digits);
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return a.negative ? -mag : mag;
}

// The exact integer value of an integral double (|d| >= 2^53 are all integral).
Num integral_double(double d) {
  // The largest finite double prints 309 digits, which fits with the terminating zero.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::fabs(d));
  return Num::of_digits(d < 0, buf);
}

// An integer (small or big) against a finite double.
int compare_int_real(const Num& a, double d) {
  if (a.kind == Num::Kind::small) {
    constexpr double two127 = 170141183460469231731687303715884105728.0;
    // These two bounds keep the floor inside the i128 range; converting a double outside it is
    // undefined.
    if (d >= two127) return -1;
    if (d < -two127) return 1;
    const double fl = std::floor(d);
    const i128 f = static_cast<i128>(fl);
    if (a.i < f) return -1;
    if (a.i > f) return 1;
    // An integer equal to the floor is below d when d has a fraction: 2 against 2.5 gives floor 2
    // and -1, while 3 gives 1.
    return fl == d ? 0 : -1;
  }
  // A big integer from of_digits has at least 39 digits, so it is at least 1e38 in magnitude and
  // its sign alone decides here.
  if (std::fabs(d) < 1e38) return a.negative ? -1 : 1;
  return compare_big(a, integral_double(d));
}

}  // namespace

Num Num::of_digits(bool negative, std::string_view digits) {
  size_t p = 0;
  while (p + 1 < digits.size() && digits[p] == '0') ++p;
  // The last digit is always kept, so "000" becomes "0" and not an empty string.
  digits.remove_prefix(p);
  Num n;
  if (digits.size() <= kSmallDigits) {
    i128 v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    n.i = negative ? -v : v;
    return n;
  }
  n.kind = Kind::big;
  n.negative = negative;
  n.digits.assign(digits);
  return n;
}

int compare(const Num& a, const Num& b) {
  using K = Num::Kind;
  if (a.kind == K::real || b.kind == K::real) {
    if (a.kind == K::real && b.kind == K::real) {
      if (std::isnan(a.r) || std::isnan(b.r)) return 2;
      return a.r < b.r ? -1 : (a.r > b.r ? 1 : 0);
    }
    const bool a_real = a.kind == K::real;
    const double d = a_real ? a.r : b.r;
    if (std::isnan(d)) return 2;
    const Num& n = a_real ? b : a;
    int c;  // n against d
    if (std::isinf(d)) {
      c = d > 0 ? -1 : 1;
    } else {
      c = compare_int_real(n, d);
    }
    // c was computed as integer against double, so it is negated when the double came first.
    return a_real ? -c : c;
  }
  if (a.kind == K::small && b.kind == K::small) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  if (a.kind == K::big && b.kind == K::big) return compare_big(a, b);
  // One small, one big: the big one is further from zero.
  if (a.kind == K::big) return a.negative ? -1 : 1;
  return b.negative ? 1 : -1;
}

std::optional<Num> parse_int_cell(std::string_view cell) {
  size_t b = 0, e = cell.size();
  while (b < e && is_number_space(static_cast<unsigned char>(cell[b]))) ++b;
  while (e > b && is_number_space(static_cast<unsigned char>(cell[e - 1]))) --e;
  bool negative = false;
  if (b < e && (cell[b] == '+' || cell[b] == '-')) {
    negative = cell[b] == '-';
    ++b;
  }
  if (b >= e) return std::nullopt;
  // Fast path: plain digits that fit 64 bits.
  if (e - b <= 18) {
    // At most 18 digits stay below 10^18, so v cannot overflow. Any other character, such as the
    // underscore in "1_000", stops the loop early and leaves the cell to the stricter pass below.
    int64_t v = 0;
    size_t p = b;
    for (; p < e && cell[p] >= '0' && cell[p] <= '9'; ++p) v = v * 10 + (cell[p] - '0');
    if (p == e) return Num::of_int(negative ? -v : v);
  }
  std::string digits;
  digits.reserve(e - b);
  for (size_t p = b; p < e; ++p) {
    const char c = cell[p];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c == '_' && p > b && p + 1 < e && cell[p - 1] >= '0' && cell[p - 1] <= '9' && cell[p + 1] >= '0' &&
               cell[p + 1] <= '9') {
      continue;
    } else {
      return std::nullopt;
    }
  }
  return Num::of_digits(negative, digits);
}

bool Matcher::accepts(std::string_view cell) const {
  switch (kind) {
    case Kind::range: {
      // Integers are tried first because a double would round long ones: 9007199254740993 would be
      // tested as 9007199254740992.
      if (auto v = parse_int_cell(cell)) return within(lo, *v, hi);
      if (auto f = parse_float(cell)) return within(lo, Num::of_real(*f), hi);
      return false;
    }
    case Kind::frange: {
      const auto f = parse_float(cell);
      return f && flo <= *f && *f <= fhi;
    }
    case Kind::eq_text:
      return matchable && (cell == text || unquote(cell) == text);
  }
  return false;
}

bool Matcher::accepts_value(std::string_view value) const {
  if (kind == Kind::eq_text) return matchable && value == text;
  return accepts(value);
}

}  // namespace qz7::qcolumnar

#include "framework/pushdown/numbers.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace qz7::pushdown {
namespace {

// Small integers hold at most this many digits, so every big one is larger in
// magnitude than every small one.
constexpr size_t kSmallDigits = 38;

int compare_big(const Num& a, const Num& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int mag;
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
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::fabs(d));
  return Num::of_digits(d < 0, buf);
}

// An integer (small or big) against a finite double.
int compare_int_real(const Num& a, double d) {
  if (a.kind == Num::Kind::small) {
    constexpr double two127 = 170141183460469231731687303715884105728.0;
    if (d >= two127) return -1;
    if (d < -two127) return 1;
    const double fl = std::floor(d);
    const i128 f = static_cast<i128>(fl);
    if (a.i < f) return -1;
    if (a.i > f) return 1;
    return fl == d ? 0 : -1;
  }
  if (std::fabs(d) < 1e38) return a.negative ? -1 : 1;
  return compare_big(a, integral_double(d));
}

}  // namespace

Num Num::of_wide(i128 v) {
  i128 small = 1;
  for (size_t i = 0; i < kSmallDigits; ++i) small *= 10;
  if (-small < v && v < small) return of_int(v);
  u128 magnitude = v < 0 ? static_cast<u128>(-(v + 1)) + 1 : static_cast<u128>(v);
  char buf[40];
  char* at = buf + sizeof buf;
  do {
    *--at = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude);
  return of_digits(v < 0, std::string_view(at, buf + sizeof buf - at));
}

Num Num::of_digits(bool negative, std::string_view digits) {
  size_t p = 0;
  while (p + 1 < digits.size() && digits[p] == '0') ++p;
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
    if (a.kind == K::real && b.kind == K::real) return compare_doubles(a.r, b.r);
    const bool a_real = a.kind == K::real;
    const double d = a_real ? a.r : b.r;
    const Num& n = a_real ? b : a;
    int c;  // n against d
    if (std::isnan(d)) {
      c = -1;  // NaN is above every integer
    } else if (std::isinf(d)) {
      c = d > 0 ? -1 : 1;
    } else {
      c = compare_int_real(n, d);
    }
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

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equals_lower(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (lower(s[i]) != word[i]) return false;
  return true;
}

// Skips a run of digits at p in which single underscores stand between digits.
// Returns the number of digits (0 when there is no digit at p); false in *ok when an
// underscore is misplaced.
size_t scan_digits(std::string_view s, size_t& p, bool& ok, bool& underscores) {
  size_t digits = 0;
  while (p < s.size()) {
    if (is_digit(s[p])) {
      ++digits;
      ++p;
    } else if (s[p] == '_') {
      if (digits == 0 || p + 1 >= s.size() || !is_digit(s[p + 1])) {
        ok = false;
        return digits;
      }
      underscores = true;
      ++p;
    } else {
      break;
    }
  }
  return digits;
}

// The "C" locale for strtod_l, made once.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Converts a validated decimal text (digits, point, exponent; no sign, no
// underscores) correctly rounded.
double convert(std::string_view text) {
  double value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return value;
  // Out of range: strtod_l gives the infinity, zero or subnormal the rounding says.
  std::string z(text);
  return strtod_l(z.c_str(), nullptr, c_locale());
}

// Exact powers of ten as doubles.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Plain decimals ("123", "45.678") with at most 15 digits: the digits as an integer
// and the power of ten to divide by are both exact doubles, so one division gives
// the correctly rounded value. False when the text is of another shape.
bool plain_decimal(std::string_view s, double& value) {
  if (s.size() > 16) return false;
  uint64_t m = 0;
  int fraction = -1, digits = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (++digits > 15) return false;  // beyond 2^53 the digits are no longer exact
      m = m * 10 + static_cast<uint64_t>(c - '0');
      if (fraction >= 0) ++fraction;
    } else if (c == '.' && fraction < 0) {
      fraction = 0;
    } else {
      return false;
    }
  }
  if (s.size() == (fraction < 0 ? 0u : 1u)) return false;  // no digit at all
  value = static_cast<double>(m) / kPow10[fraction < 0 ? 0 : fraction];
  return true;
}

}  // namespace

std::optional<double> parse_float(std::string_view v) {
  v = unquote(v);
  size_t b = 0, e = v.size();
  while (b < e && is_number_space(static_cast<unsigned char>(v[b]))) ++b;
  while (e > b && is_number_space(static_cast<unsigned char>(v[e - 1]))) --e;
  std::string_view s = v.substr(b, e - b);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  if (double plain; plain_decimal(s, plain)) return negative ? -plain : plain;
  if (!is_digit(s[0]) && s[0] != '.') {
    if (equals_lower(s, "inf") || equals_lower(s, "infinity"))
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (equals_lower(s, "nan"))
      return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
    return std::nullopt;
  }
  size_t p = 0;
  bool ok = true, underscores = false;
  size_t mantissa = scan_digits(s, p, ok, underscores);
  if (!ok) return std::nullopt;
  if (p < s.size() && s[p] == '.') {
    ++p;
    if (p < s.size() && s[p] == '_') return std::nullopt;
    mantissa += scan_digits(s, p, ok, underscores);
    if (!ok) return std::nullopt;
  }
  if (mantissa == 0) return std::nullopt;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    if (scan_digits(s, p, ok, underscores) == 0 || !ok) return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  double value;
  if (underscores) {
    std::string clean;
    clean.reserve(s.size());
    for (char c : s)
      if (c != '_') clean.push_back(c);
    value = convert(clean);
  } else {
    value = convert(s);
  }
  return negative ? -value : value;
}

}  // namespace qz7::pushdown

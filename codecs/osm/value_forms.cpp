/*
 * Converts integers, timestamps and coordinates between text and number, accepting a text as
 * canonical when formatting its number gives the same text back. The canonical functions check
 * shape and range, then hand out the number; the format functions go the other way. Coordinates
 * use pure integer arithmetic while the quantum is below 2^50. Beyond that both directions go
 * through double, and canonical_coordinate formats its own result to compare it with the input.
 */
#include "value_forms.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/support/civil_date.h"
#include "framework/support/errors.h"
#include "osm_errors.h"

namespace qz7::osm {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits 0-9 only, no sign; false on overflow of the bound.
bool digits_value(std::string_view d, uint64_t bound, uint64_t& v) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the accumulation
  // cannot wrap before the bound is checked.
  if (d.empty() || d.size() > 19) return false;
  v = 0;
  for (char c : d) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v < bound;
}

// Refuses the empty text and leading zeros but does not look at the other characters; callers
// check separately that they are digits.
bool plain_decimal(std::string_view d) { return !d.empty() && (d.size() == 1 || d[0] != '0'); }

// Does no checking, so both characters must already be known to be digits.
int two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Magnitude limit of the integer path for coordinates, in units of 1e-7: 2^50 is 1125899906842624,
// or about 112589990.68 degrees.
constexpr int64_t kQuantExact = int64_t(1) << 50;

// Exact q of a canonical coordinate whose integer part has at most 11 digits.
bool exact_quantum(std::string_view int_part, std::string_view frac, bool negative, int64_t& q) {
  // Eleven integer digits and seven decimals give at most 10^18 - 1, so mag fits in 64 bits.
  if (int_part.size() > 11) return false;
  uint64_t ip = 0;
  for (char c : int_part) ip = ip * 10 + static_cast<uint64_t>(c - '0');
  uint64_t fp = 0;
  // Pads the fraction with zeros to seven digits: "12.5" gives ip 12, fp 5000000 and mag
  // 125000000.
  for (size_t i = 0; i < 7; ++i) fp = fp * 10 + (i < frac.size() ? static_cast<uint64_t>(frac[i] - '0') : 0);
  const uint64_t mag = ip * 10000000ULL + fp;
  if (mag >= static_cast<uint64_t>(kQuantExact)) return false;
  q = negative ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
  return true;
}

}  // namespace

bool canonical_int(std::string_view text, int64_t& value) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view d = negative ? text.substr(1) : text;
  uint64_t v;
  if (!plain_decimal(d) || !digits_value(d, static_cast<uint64_t>(kMagnitudeBound), v)) return false;
  if (negative && v == 0) return false;
  value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

bool canonical_uint(std::string_view text, uint64_t& value) {
  // Unlike canonical_int, this can leave a number in value even when it returns false, so callers
  // must look at the result first.
  return plain_decimal(text) && digits_value(text, static_cast<uint64_t>(kMagnitudeBound), value);
}

bool canonical_timestamp(std::string_view t, int64_t& seconds) {
  // YYYY-MM-DDTHH:MM:SSZ, every field at full width.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return false;
  static constexpr int kDigitAt[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  // Must come before the calls to two, which would turn other characters into arbitrary numbers.
  for (int i : kDigitAt)
    if (!is_digit(t[i])) return false;
  const char* p = t.data();
  const int64_t y = two(p) * 100 + two(p + 2);
  const int mo = two(p + 5), d = two(p + 8), h = two(p + 11), mi = two(p + 14), s = two(p + 17);
  // The month is tested before days_in_month is called, because that function indexes its table
  // with m - 1. A second of 60 is refused, as is the year 0000.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, mo) || h > 23 || mi > 59 ||
      s > 59)
    return false;
  // For example, "1970-01-02T00:00:01Z" is one day and one second, which gives 86401.
  seconds = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

bool canonical_coordinate(std::string_view text, int64_t& q) {
  // fmt_coord writes -?(0|[1-9][0-9]*)(\.[0-9]{0,6}[1-9])?, and "-" never on zero.
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view body = negative ? text.substr(1) : text;
  const size_t dot = body.find('.');
  // Without a point, dot is npos and substr takes the whole body as the integer part.
  const std::string_view int_part = body.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : body.substr(dot + 1);
  if (!plain_decimal(int_part)) return false;
  for (char c : int_part)
    if (!is_digit(c)) return false;
  if (dot != std::string_view::npos) {
    // Refuses "1.", more than seven decimals and a trailing zero as in "1.50", since
    // format_coordinate writes none of these.
    if (frac.empty() || frac.size() > 7 || frac.back() == '0') return false;
    for (char c : frac)
      if (!is_digit(c)) return false;
  }
  // "-0" is refused here and "-0.0" already by the trailing zero rule, while "-0.0000001" passes
  // and gives q = -1.
  if (negative && int_part == "0" && frac.empty()) return false;
  // Below 2^50 the double arithmetic of quant and fmt_coord is exact for such text.
  if (exact_quantum(int_part, frac, negative, q)) return true;
  // Otherwise do what the interpreter does and compare.
  const std::optional<double> x = parse_ascii_float(text);
  if (!x) return false;
  const double r = std::nearbyint(*x * 1e7);
  // The range must be settled before the cast below, because converting a double that does not fit
  // int64_t is undefined behaviour.
  if (!(std::fabs(r) < 4611686018427387904.0)) return false;  // 2^62; also NaN and infinity
  q = static_cast<int64_t>(r);
  char buf[64];
  // Decides the large values: where double rounding has changed a digit, the formatted text
  // differs and the input is not canonical. q has been written by then, even if the result is
  // false.
  return std::string_view(buf, format_coordinate(buf, q)) == text;
}

std::optional<double> parse_ascii_float(std::string_view text) {
  auto space = [](char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); };
  size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  std::string_view s = text.substr(b, e - b);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // digits [. digits] | . digits, then [eE [sign] digits]
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // Either side of the point may be empty but not both: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Text such as "1e999" is reported as out of range, so it yields nullopt and not infinity.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

size_t format_int(char* buf, i128 v) {
  if (v < 0) {
    buf[0] = '-';
    // Negating in unsigned arithmetic gives the right magnitude even for the smallest 128-bit
    // value, where -v would overflow.
    return 1 + format_uint(buf + 1, static_cast<u128>(0) - static_cast<u128>(v));
  }
  return format_uint(buf, static_cast<u128>(v));
}

size_t format_uint(char* buf, u128 v) {
  // Zero takes this branch; the digit loop further down would write nothing for it.
  if (v <= UINT64_MAX) {
    const auto r = std::to_chars(buf, buf + 40, static_cast<uint64_t>(v));
    return static_cast<size_t>(r.ptr - buf);
  }
  char tmp[40];
  size_t n = 0;
  while (v) {
    tmp[n++] = static_cast<char>('0' + static_cast<unsigned>(v % 10));
    v /= 10;
  }
  for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

size_t format_coordinate(char* buf, i128 q) {
  const u128 mag = q < 0 ? static_cast<u128>(0) - static_cast<u128>(q) : static_cast<u128>(q);
  if (mag < static_cast<u128>(kQuantExact)) {
    // Exact below 2^50: the integer and its seven decimals, trailing zeros dropped.
    size_t n = 0;
    if (q < 0) buf[n++] = '-';
    const auto m = static_cast<uint64_t>(mag);
    n += format_uint(buf + n, m / 10000000);
    uint64_t frac = m % 10000000;
    if (frac) {
      buf[n++] = '.';
      int digits = 7;
      while (frac % 10 == 0) frac /= 10, --digits;
      // Fills the decimals from the right so that zeros after the point survive: q = 10500000 has
      // frac 500000, which shrinks to 5 with digits 2, and the output is "1.05".
      for (int k = digits - 1; k >= 0; --k) {
        buf[n + k] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      n += digits;
    }
    return n;
  }
  const double quotient = static_cast<double>(q) / 1e7;  // int -> double rounds to nearest, ties even
  // A 128-bit q has at most 32 integer digits here, so with sign, point and seven decimals the
  // text fits in 64 bytes. The format always writes a point, so the trimming stops there and never
  // eats zeros of the integer part.
  int n = std::snprintf(buf, 64, "%.7f", quotient);
  while (n > 0 && buf[n - 1] == '0') --n;
  if (n > 0 && buf[n - 1] == '.') --n;
  return static_cast<size_t>(n);
}

size_t format_timestamp(char* buf, i128 seconds) {
  if (seconds < INT64_MIN || seconds > INT64_MAX) throw OverflowError("timestamp out of range for platform time_t");
  const auto s = static_cast<int64_t>(seconds);
  int64_t days = s / 86400, rem = s % 86400;
  // Division truncates toward zero, so times before 1970 need a step down: -1 gives day 0 and rem
  // -1, corrected to day -1 and rem 86399, which is 1969-12-31T23:59:59Z.
  if (rem < 0) rem += 86400, --days;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // The check also keeps y / 100 within the two digits that put2 can write.
  if (y < 1 || y > 9999) throw ValueError("year " + std::to_string(y) + " is out of range");
  const auto put2 = [](char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  put2(buf, static_cast<unsigned>(y / 100));
  put2(buf + 2, static_cast<unsigned>(y % 100));
  buf[4] = '-';
  put2(buf + 5, m);
  buf[7] = '-';
  put2(buf + 8, d);
  buf[10] = 'T';
  put2(buf + 11, static_cast<unsigned>(rem / 3600));
  buf[13] = ':';
  put2(buf + 14, static_cast<unsigned>(rem / 60 % 60));
  buf[16] = ':';
  put2(buf + 17, static_cast<unsigned>(rem % 60));
  buf[19] = 'Z';
  return 20;
}

}  // namespace qz7::osm

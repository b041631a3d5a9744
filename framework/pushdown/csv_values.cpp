/*
 * Reads the text of CSV cells as booleans, dates, timestamps and integers past 64 bits. The date
 * and timestamp readers trim blanks, then move one position through the view with shared helpers,
 * the timestamp going on where the date stopped. A value counts only when that position ends
 * exactly at the end of the view, so leftover text makes it unread.
 */
#include "framework/pushdown/csv_values.h"

#include <cstddef>

#include "framework/pushdown/temporal_values.h"
#include "framework/pushdown/engine_types.h"

namespace qz7::arrow_export {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A number of min_digits to max_digits digits at p (moving p past them).
bool number_at(std::string_view v, size_t& p, size_t min_digits, size_t max_digits, int& out) {
  // Reading stops at max_digits even when more digits follow, so the caller must check what comes
  // next: for a year, 12345 reads as 1234 and the missing "-" then refuses it.
  const size_t from = p;
  out = 0;
  while (p < v.size() && digit(v[p]) && p - from < max_digits) out = out * 10 + (v[p++] - '0');
  return p - from >= min_digits;
}

// YYYY-M-D at p.
std::optional<int32_t> date_at(std::string_view v, size_t& p) {
  int y = 0, m = 0, d = 0;
  if (!number_at(v, p, 4, 4, y) || y < 1 || p >= v.size() || v[p] != '-') return std::nullopt;
  ++p;
  if (!number_at(v, p, 1, 2, m) || m < 1 || m > 12 || p >= v.size() || v[p] != '-') return std::nullopt;
  ++p;
  if (!number_at(v, p, 1, 2, d) || d < 1 || d > pushdown::days_in_month(y, m)) return std::nullopt;
  // 2024-01-123 would otherwise read as day 12 with a 3 left over.
  if (p < v.size() && digit(v[p])) return std::nullopt;
  return static_cast<int32_t>(pushdown::days_from_civil(y, m, d));
}

}  // namespace

std::optional<bool> csv_boolean(std::string_view value) { return pushdown::engine_boolean(value); }

std::optional<int32_t> csv_date(std::string_view value) {
  const std::string_view v = trimmed(value);
  size_t p = 0;
  const auto days = date_at(v, p);
  if (!days || p != v.size()) return std::nullopt;
  return days;
}

std::optional<int64_t> csv_timestamp(std::string_view value) {
  const std::string_view v = trimmed(value);
  size_t p = 0;
  const auto days = date_at(v, p);
  if (!days || p >= v.size() || (v[p] != ' ' && v[p] != 'T')) return std::nullopt;
  ++p;
  int h = 0, m = 0, s = 0;
  if (!number_at(v, p, 1, 2, h) || h > 23 || p >= v.size() || v[p] != ':') return std::nullopt;
  ++p;
  if (!number_at(v, p, 1, 2, m) || m > 59) return std::nullopt;
  int64_t micros = 0;
  if (p < v.size() && v[p] == ':') {
    ++p;
    if (!number_at(v, p, 1, 2, s) || s > 59) return std::nullopt;
    if (p < v.size() && v[p] == '.') {
      ++p;
      // Digits past the sixth are cut, not rounded.
      int64_t scale = 100000;
      // The first digit counts 100000 microseconds, so .5 adds 500000. After the sixth digit scale
      // is 0 and further digits are only stepped over, which the end check below needs.
      for (; p < v.size() && digit(v[p]); ++p, scale /= 10)
        if (scale > 0) micros += (v[p] - '0') * scale;
    }
  }
  if (p != v.size()) return std::nullopt;
  // The days are widened before multiplying, as seconds since 1970 soon pass 32 bits. 1970-01-02
  // 00:00:01.5 gives (86400 + 1) * 1000000 + 500000 = 86401500000.
  return (static_cast<int64_t>(*days) * 86400 + h * 3600 + m * 60 + s) * 1000000 + micros;
}

std::optional<__int128> csv_huge_integer(std::string_view value) {
  const std::string_view v = trimmed(value);
  const size_t sign = !v.empty() && v[0] == '-' ? 1 : 0;
  const size_t n = v.size() - sign;
  // Within 64 bits it has at most 19 digits; past 38 a decimal of precision 38 ends.
  if (n < 19 || n > 38 || v[sign] == '0') return std::nullopt;
  __int128 out = 0;
  for (size_t i = sign; i < v.size(); ++i) {
    if (!digit(v[i])) return std::nullopt;
    out = out * 10 + (v[i] - '0');
  }
  if (sign) out = -out;
  // Nineteen digits may still fit: 9223372036854775807 is refused here, 9223372036854775808 is
  // returned.
  if (out >= INT64_MIN && out <= INT64_MAX) return std::nullopt;
  return out;
}

}  // namespace qz7::arrow_export

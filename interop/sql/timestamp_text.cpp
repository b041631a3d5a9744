/*
 * Reads timestamp literals and writes them back as the text of a table cell. timestamp_column
 * gives the number of fraction digits a column keeps, parse_timestamp splits a literal into
 * fields, and timestamp_cell joins those fields at that precision or reports that no cell can hold
 * them. The parsing helpers share a position that moves forward through the text, and the literal
 * is accepted only if it ends exactly at the end.
 */
#include "interop/sql/timestamp_text.h"

#include <cstdio>

namespace qz7::sql {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads between min_digits and max_digits ASCII digits at pos.
std::optional<int> digits(std::string_view s, size_t& pos, size_t min_digits, size_t max_digits) {
  size_t n = 0;
  int v = 0;
  while (pos + n < s.size() && n < max_digits && is_digit(s[pos + n])) v = v * 10 + (s[pos + n++] - '0');
  // pos moves only on success. A run longer than max_digits is cut, and the rest fails the
  // caller's next check: a month of 123 reads as 12, then 3 is not a dash.
  if (n < min_digits) return std::nullopt;
  pos += n;
  return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table; parse_timestamp tests the month before calling.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// A zone offset at pos: Z, or a sign, two hour digits and optionally two minute
// digits with or without a colon.
bool zone_offset(std::string_view s, size_t& pos) {
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
    return true;
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  ++pos;
  const auto hours = digits(s, pos, 2, 2);
  if (!hours || *hours > 23) return false;
  if (pos < s.size() && s[pos] == ':') ++pos;
  if (pos < s.size() && is_digit(s[pos])) {
    const auto minutes = digits(s, pos, 2, 2);
    if (!minutes || *minutes > 59) return false;
  }
  return true;
}

}  // namespace

std::optional<TimestampColumn> timestamp_column(std::string_view type) {
  constexpr std::string_view kHead = "timestamp[";
  if (!type.starts_with(kHead) || !type.ends_with("]")) return std::nullopt;
  // The length cannot wrap: the head ends in an opening bracket, so a text that also ends in a
  // closing one is at least one character longer.
  std::string_view inner = type.substr(kHead.size(), type.size() - kHead.size() - 1);
  TimestampColumn c;
  // A comma alone marks the column as zoned; the zone's name is not looked at.
  if (const size_t comma = inner.find(','); comma != std::string_view::npos) {
    c.zoned = true;
    inner = inner.substr(0, comma);
  }
  if (inner == "s") c.fraction_digits = 0;
  else if (inner == "ms") c.fraction_digits = 3;
  else if (inner == "us") c.fraction_digits = 6;
  else if (inner == "ns") c.fraction_digits = 9;
  else return std::nullopt;
  return c;
}

std::optional<Timestamp> parse_timestamp(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size() && s[pos] == ' ') ++pos;
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  Timestamp t;
  const auto year = digits(s, pos, 4, 4);
  if (!year || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  const auto month = digits(s, pos, 1, 2);
  if (!month || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  const auto day = digits(s, pos, 1, 2);
  if (!day) return std::nullopt;
  t.year = *year;
  t.month = *month;
  t.day = *day;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month)) return std::nullopt;
  // A date alone skips this block and keeps the time at midnight. A zone offset is read only after
  // a time.
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
    ++pos;
    const auto hour = digits(s, pos, 1, 2);
    if (!hour || pos >= s.size() || s[pos++] != ':') return std::nullopt;
    const auto minute = digits(s, pos, 1, 2);
    if (!minute) return std::nullopt;
    t.hour = *hour;
    t.minute = *minute;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      const auto second = digits(s, pos, 1, 2);
      if (!second) return std::nullopt;
      t.second = *second;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const size_t start = pos;
        // The first fraction digit is worth 100,000,000 ns, so .5 gives 500,000,000. After nine
        // digits the integer division brings scale to 0, and from then on a nonzero digit only
        // sets the flag.
        uint32_t scale = 100000000;
        while (pos < s.size() && is_digit(s[pos])) {
          const int d = s[pos] - '0';
          if (scale) t.nanos += static_cast<uint32_t>(d) * scale;
          else if (d) t.fraction_beyond_nanos = true;
          scale /= 10;
          ++pos;
        }
        // A point with no digit after it is refused.
        if (pos == start) return std::nullopt;
      }
    }
    if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
    // The offset is checked for form and then dropped; the fields stay as written.
    if (pos < s.size() && !zone_offset(s, pos)) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return t;
}

std::optional<std::string> timestamp_cell(const Timestamp& t, int fraction_digits) {
  // unit is the column's step in nanoseconds: 3 digits give 1,000,000, so 250,000,000 ns fits and
  // 1,500,000 ns does not.
  uint32_t unit = 1;
  for (int i = fraction_digits; i < 9; ++i) unit *= 10;
  if (t.fraction_beyond_nanos || t.nanos % unit != 0) return std::nullopt;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  std::string out = buf;
  if (fraction_digits > 0) {
    // Nine padded digits are printed and the leading ones kept: 250,000,000 with 3 digits gives
    // .250. The check above ensures that the digits cut off are zeros.
    std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
    out.append(buf, static_cast<size_t>(1 + fraction_digits));
  }
  return out;
}

}  // namespace qz7::sql

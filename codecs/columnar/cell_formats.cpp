/*
 * Turns cell text into numbers and back: decimals, single-precision floats printed with fixed
 * decimals, and dates or timestamps. Each parser refuses text whose exact spelling its renderer
 * could not rebuild, so what the fields do not record (a lone point, a minus before zero) makes
 * the parse fail. All the forms share the table of powers of ten and the digit helpers. The float
 * functions work through decimal text and the standard conversions. For dates, a layout is first
 * guessed from one cell, then parse_datetime and render_datetime apply that same layout to the
 * others.
 */
#include "cell_formats.h"

#include <charconv>
#include <cstring>

#include "framework/support/civil_date.h"

namespace qz7::columnar {

// The index is the exponent, so a scale or fraction length used here must not exceed 18. Every
// entry also fits int64_t, which the casts in the date code rely on.
const uint64_t kPow10[19] = {1ULL,
                             10ULL,
                             100ULL,
                             1000ULL,
                             10000ULL,
                             100000ULL,
                             1000000ULL,
                             10000000ULL,
                             100000000ULL,
                             1000000000ULL,
                             10000000000ULL,
                             100000000000ULL,
                             1000000000000ULL,
                             10000000000000ULL,
                             100000000000000ULL,
                             1000000000000000ULL,
                             10000000000000000ULL,
                             100000000000000000ULL,
                             1000000000000000000ULL};

// The table ends at 10^18, so the loop stops at 19 and twenty-digit values need the separate test.
// For 999 the loop passes 10 and 100, stops at 1000 and gives 3.
unsigned decimal_digits(uint64_t v) {
  unsigned n = 1;
  while (n < 19 && v >= kPow10[n]) ++n;
  return v >= 10000000000000000000ULL ? 20 : n;
}

void append_uint(std::string& out, uint64_t v) {
  // Twenty characters hold the largest uint64_t; digits are filled in from the end.
  char buf[20];
  char* p = buf + sizeof buf;
  // Testing after the first digit makes 0 come out as "0" instead of nothing.
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(p, buf + sizeof buf - p);
}

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// For "-007.50" this gives neg, mantissa 750, scale 2 and int_digits 3. On failure out may already
// have a new neg, so its contents count only when true is returned.
bool parse_decimal(std::string_view t, DecimalText& out) {
  size_t i = 0;
  const size_t n = t.size();
  out.neg = n > 0 && t[0] == '-';
  if (out.neg) i = 1;
  uint64_t m = 0;
  unsigned sig = 0;
  const size_t int_start = i;
  while (i < n && is_digit(t[i])) {
    const unsigned d = static_cast<unsigned>(t[i] - '0');
    // Zeros before the first nonzero digit do not use up the digit limit: "0.0050" has two
    // significant digits. The limit also keeps m from overflowing.
    if (sig || d) {
      if (++sig > kMaxScale) return false;
      m = m * 10 + d;
    }
    ++i;
  }
  const size_t int_digits = i - int_start;
  if (int_digits == 0) return false;
  size_t scale = 0;
  if (i < n) {
    if (t[i] != '.') return false;
    const size_t frac_start = ++i;
    while (i < n && is_digit(t[i])) {
      const unsigned d = static_cast<unsigned>(t[i] - '0');
      if (sig || d) {
        if (++sig > kMaxScale) return false;
        m = m * 10 + d;
      }
      ++i;
    }
    scale = i - frac_start;
    // "5." is refused because scale 0 is rendered without a point; i != n refuses anything after
    // the fraction, as in "1.2.3".
    if (scale == 0 || i != n || scale > kMaxScale) return false;
  }
  if (out.neg && m == 0) return false;
  const unsigned minimal = min_int_digits(m, static_cast<unsigned>(scale));
  // Bounds the padding, so int_digits fits its eight bits. "007" has a minimal width of 1 and
  // therefore two extra zeros.
  if (int_digits > minimal + kMaxPad) return false;
  out.mantissa = m;
  out.scale = static_cast<uint8_t>(scale);
  out.int_digits = static_cast<uint8_t>(int_digits);
  return true;
}

// Mantissa 705 with scale 2 and int_digits 3 splits into 7 and 5 and gives "007.05".
void render_decimal(std::string& out, bool neg, uint64_t mantissa, unsigned scale, unsigned int_digits) {
  if (neg) out.push_back('-');
  const uint64_t ip = mantissa / kPow10[scale];
  const unsigned digits = decimal_digits(ip);
  if (int_digits > digits) out.append(int_digits - digits, '0');
  append_uint(out, ip);
  if (scale) {
    out.push_back('.');
    const uint64_t frac = mantissa % kPow10[scale];
    const unsigned fd = decimal_digits(frac);
    // The division drops the zeros right after the point, so they are put back here. A fraction of
    // 0 counts as one digit, which still adds up to exactly scale zeros.
    out.append(scale - fd, '0');
    append_uint(out, frac);
  }
}

// Builds the decimal text, reads it as a float and prints that float. The work is done in local
// buffers, so out is unchanged when the result is false.
bool render_binary32(std::string& out, bool neg, uint64_t mantissa, unsigned scale, unsigned precision) {
  std::string dec;
  render_decimal(dec, neg, mantissa, scale, 1);
  float f = 0;
  const auto r = std::from_chars(dec.data(), dec.data() + dec.size(), f, std::chars_format::fixed);
  if (r.ec != std::errc{} || r.ptr != dec.data() + dec.size()) return false;
  char buf[400];
  // Widening float to double is exact, so the printed decimals are those of the float itself.
  const auto w = std::to_chars(buf, buf + sizeof buf, static_cast<double>(f), std::chars_format::fixed,
                               static_cast<int>(precision));
  if (w.ec != std::errc{}) return false;
  out.append(buf, w.ptr - buf);
  return true;
}

// With precision 15, "0.100000001490116" reads as the float nearest 0.1 and prints back the same,
// so shortest becomes mantissa 1, scale 1.
bool binary32_shortest(std::string_view text, const DecimalText& d, unsigned precision, DecimalText& shortest) {
  if (d.scale != precision) return false;
  // Printing a float never pads the integer part, so text with extra leading zeros cannot match.
  if (d.int_digits != min_int_digits(d.mantissa, d.scale)) return false;
  float f = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), f, std::chars_format::fixed);
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return false;
  // The text must be exactly the float printed with `precision` decimals ...
  char buf[400];
  const auto p = std::to_chars(buf, buf + sizeof buf, static_cast<double>(f), std::chars_format::fixed,
                               static_cast<int>(precision));
  if (p.ec != std::errc{} || std::string_view(buf, p.ptr - buf) != text) return false;
  // ... and the shortest form reads back as the same float, so it prints the same.
  const auto w = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (w.ec != std::errc{}) return false;
  // Still fails when the shortest form has more digits than parse_decimal takes.
  return parse_decimal(std::string_view(buf, w.ptr - buf), shortest);
}

// --- dates ---------------------------------------------------------------

namespace {

const int64_t kFirstDay = days_from_civil(0, 1, 1);
const int64_t kLastDay = days_from_civil(9999, 12, 31);

// m must be 1 to 12, as it indexes the table; parse_datetime tests that first. February has 29
// days in 2000 but 28 in 1900.
unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned dm[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return 29;
  return dm[m - 1];
}

// Does no bounds check: callers must have made sure that at + count lies within t.
bool digits_at(std::string_view t, size_t at, size_t count, unsigned& value) {
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!is_digit(t[i])) return false;
    value = value * 10 + static_cast<unsigned>(t[i] - '0');
  }
  return true;
}

// v must be below 100 to give two digits.
void put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Indexed by the numeric value of Zone, so the order here must follow the enumerators.
size_t zone_length(Zone z) {
  static const size_t len[] = {0, 1, 6, 5, 3};
  return len[static_cast<size_t>(z)];
}

// A timestamp with three fraction digits and an hh_mm zone takes 19 + 4 + 6 = 29 characters.
size_t format_length(const DateFormat& f) {
  if (!f.time) return 10;
  return 19 + (f.frac ? 1 + f.frac : 0) + zone_length(f.zone);
}

// The zone designator at the end of text; false when it is not of kind z.
bool parse_zone(std::string_view t, Zone z, uint32_t& offset) {
  offset = 0;
  if (z == Zone::none) return t.empty();
  if (z == Zone::zulu) return t == "Z";
  if (t.size() != zone_length(z) || (t[0] != '+' && t[0] != '-')) return false;
  unsigned hh, mm = 0;
  if (!digits_at(t, 1, 2, hh)) return false;
  if (z == Zone::hh_mm && (t[3] != ':' || !digits_at(t, 4, 2, mm))) return false;
  if (z == Zone::hhmm && !digits_at(t, 3, 2, mm)) return false;
  if (hh > 23 || mm > 59) return false;
  // The low bit holds the sign: "+05:30" becomes 660 and "-05:30" becomes 661. This keeps "-00:00"
  // (1) apart from "+00:00" (0).
  offset = 2 * (hh * 60 + mm) + (t[0] == '-' ? 1 : 0);
  return true;
}

bool render_zone(std::string& out, Zone z, uint32_t offset) {
  if (z == Zone::zulu) out.push_back('Z');
  // Relies on the kinds without a numeric offset coming before hh_mm in the enum.
  if (z < Zone::hh_mm) return true;
  if (offset >= kOffsetCodes) return false;
  const unsigned minutes = offset / 2;
  // An hour-only zone has no place for minutes, so such an offset is refused rather than cut
  // short.
  if (z == Zone::hh && minutes % 60) return false;
  out.push_back(offset & 1 ? '-' : '+');
  put2(out, minutes / 60);
  if (z == Zone::hh_mm) out.push_back(':');
  if (z != Zone::hh) put2(out, minutes % 60);
  return true;
}

// Rounds down where C++ division rounds toward zero: -1 / 86400 gives -1, which leaves a
// non-negative remainder for times before 1970.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// f is reset once the separators match, so it may have changed even when the result is false.
bool guess_date_format(std::string_view t, DateFormat& f) {
  if (t.size() < 10) return false;
  const char sep = t[4];
  if ((sep != '-' && sep != '/' && sep != '.') || t[7] != sep) return false;
  f = DateFormat{};
  f.date_sep = sep;
  if (t.size() > 10) {
    if ((t[10] != ' ' && t[10] != 'T') || t.size() < 19 || t[13] != ':' || t[16] != ':') return false;
    f.time = true;
    f.time_sep = t[10];
    size_t i = 19;
    if (i < t.size() && t[i] == '.') {
      size_t j = i + 1;
      while (j < t.size() && is_digit(t[j])) ++j;
      if (j - i - 1 < 1 || j - i - 1 > 6) return false;
      f.frac = static_cast<uint8_t>(j - i - 1);
      i = j;
    }
    const std::string_view zone = t.substr(i);
    uint32_t offset = 0;
    // The kinds differ in length, so at most one fits; when the last one fails too, the text has
    // no known layout.
    for (Zone z : {Zone::none, Zone::zulu, Zone::hh_mm, Zone::hhmm, Zone::hh}) {
      if (parse_zone(zone, z, offset)) {
        f.zone = z;
        f.offset = offset;
        break;
      }
      if (z == Zone::hh) return false;
    }
  }
  int64_t v;
  uint32_t offset;
  // So far only the shape was tested; the full parse checks digits and ranges, and its value is
  // dropped.
  return parse_datetime(t, f, v, offset);
}

bool parse_datetime(std::string_view t, const DateFormat& f, int64_t& value, uint32_t& offset) {
  offset = 0;
  // This exact length test comes first because the fixed positions read below depend on it.
  if (t.size() != format_length(f)) return false;
  unsigned y, m, d;
  if (!digits_at(t, 0, 4, y) || t[4] != f.date_sep || !digits_at(t, 5, 2, m) || t[7] != f.date_sep ||
      !digits_at(t, 8, 2, d))
    return false;
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return false;
  const int64_t days = days_from_civil(y, m, d);
  if (!f.time) {
    value = days;
    return true;
  }
  unsigned hh, mm, ss, frac = 0;
  if (t[10] != f.time_sep || !digits_at(t, 11, 2, hh) || t[13] != ':' || !digits_at(t, 14, 2, mm) ||
      t[16] != ':' || !digits_at(t, 17, 2, ss))
    return false;
  if (hh > 23 || mm > 59 || ss > 59) return false;
  size_t i = 19;
  if (f.frac) {
    if (t[i] != '.' || !digits_at(t, i + 1, f.frac, frac)) return false;
    i += 1 + f.frac;
  }
  if (!parse_zone(t.substr(i), f.zone, offset)) return false;
  // The fraction is added forwards even before 1970: 1969-12-31 23:59:59.5 with one fraction digit
  // is -1 * 10 + 5 = -5.
  value = ((days * 86400 + hh * 3600 + mm * 60 + ss) * static_cast<int64_t>(kPow10[f.frac])) + frac;
  return true;
}

// Undoes parse_datetime: -5 with one fraction digit splits into second -1 and fraction 5, then day
// -1 and second 86399. If the zone is refused, out already holds the date and time, so callers
// must discard it.
bool render_datetime(std::string& out, int64_t value, uint32_t offset, const DateFormat& f) {
  int64_t days = value;
  int64_t secs = 0, frac = 0;
  if (f.time) {
    const int64_t ticks = static_cast<int64_t>(kPow10[f.frac]);
    const int64_t whole = floor_div(value, ticks);
    frac = value - whole * ticks;
    days = floor_div(whole, 86400);
    secs = whole - days * 86400;
  }
  // Keeps the year within four digits, which the two put2 calls for it need.
  if (days < kFirstDay || days > kLastDay) return false;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  put2(out, static_cast<unsigned>(y / 100));
  put2(out, static_cast<unsigned>(y % 100));
  out.push_back(f.date_sep);
  put2(out, m);
  out.push_back(f.date_sep);
  put2(out, d);
  if (f.time) {
    out.push_back(f.time_sep);
    put2(out, static_cast<unsigned>(secs / 3600));
    out.push_back(':');
    put2(out, static_cast<unsigned>(secs / 60 % 60));
    out.push_back(':');
    put2(out, static_cast<unsigned>(secs % 60));
    if (f.frac) {
      out.push_back('.');
      const unsigned fd = decimal_digits(static_cast<uint64_t>(frac));
      // Restores leading zeros of the fraction: 5 with three digits becomes "005".
      out.append(f.frac - fd, '0');
      append_uint(out, static_cast<uint64_t>(frac));
    }
    if (!render_zone(out, f.zone, offset)) return false;
  }
  return true;
}

}  // namespace qz7::columnar

#include "codecs/qcolumnar/cells.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "framework/support/errors.h"

namespace qz7::qcolumnar {

void split_cells(std::string_view line, std::string_view delim, bool quote_aware, std::vector<std::string_view>& out) {
  out.clear();
  for_each_cell(line, delim, quote_aware, [&](std::string_view cell) { out.push_back(cell); });
}

void payload_cells(std::string_view payload, std::vector<std::string_view>& out) {
  out.clear();
  const char* p = payload.data();
  const char* end = p + payload.size();
  NewlineScanner scan(p, end);
  while (true) {
    const char* nl = scan.next();
    out.emplace_back(p, static_cast<size_t>(nl - p));
    if (nl == end) return;
    p = nl + 1;
  }
}

size_t count_cells_of_payload(std::string_view payload) {
  size_t n = 1;
  for (char c : payload) n += c == '\n';  // vectorised by the compiler
  return n;
}

size_t count_cells(std::string_view line, std::string_view delim, bool quote_aware) {
  size_t n = 0;
  for_each_cell(line, delim, quote_aware, [&](std::string_view) { ++n; });
  return n;
}

std::string_view csv_field_value(std::string_view cell, std::string& scratch) {
  if (cell.size() < 2 || cell.front() != '"' || cell.back() != '"') return cell;
  const std::string_view inner = cell.substr(1, cell.size() - 2);
  size_t q = inner.find("\"\"");
  if (q == std::string_view::npos) return inner;
  scratch.clear();
  size_t from = 0;
  while (q != std::string_view::npos) {
    scratch.append(inner.substr(from, q + 1 - from));  // one quote of the pair
    from = q + 2;
    q = inner.find("\"\"", from);
  }
  scratch.append(inner.substr(from));
  return scratch;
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

std::optional<int64_t> canonical_int(std::string_view v) {
  const size_t n = v.size();
  if (n == 0) return std::nullopt;
  size_t p = 0;
  const bool negative = v[0] == '-';
  if (negative) p = 1;
  if (p >= n || !is_digit(v[p])) return std::nullopt;
  if (v[p] == '0') {
    if (p + 1 == n) return 0;  // "0" and "-0"
    return std::nullopt;
  }
  if (n - p > 19) return std::nullopt;
  uint64_t mag = 0;
  for (; p < n; ++p) {
    if (!is_digit(v[p])) return std::nullopt;
    mag = mag * 10 + static_cast<uint64_t>(v[p] - '0');  // 19 digits fit in 64 bits
  }
  if (negative) {
    if (mag > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

bool looks_like_header(const std::vector<std::string_view>& values) {
  if (values.size() < 2) return false;
  auto space = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  };
  for (std::string_view v : values) {
    while (!v.empty() && space(v.front())) v.remove_prefix(1);
    while (!v.empty() && space(v.back())) v.remove_suffix(1);
    if (v.empty() || parse_float(v)) return false;
  }
  return true;
}

uint8_t col_type(const std::vector<std::string_view>& vals) {
  ColumnTyper typer(1);
  for (auto v : vals) typer.add(0, v);
  return typer.type(0);
}

void encode_zonemap(uint8_t coltype, const std::vector<std::string_view>& vals, std::string& index) {
  if (coltype != T_INT && coltype != T_DEC) return;
  if (vals.empty()) throw ValueError("min() arg is an empty sequence");
  if (coltype == T_INT) {
    int64_t lo = 0, hi = 0;
    for (size_t i = 0; i < vals.size(); ++i) {
      const auto v = canonical_int(vals[i]);
      if (!v) throw ValueError("invalid literal for int() with base 10");
      if (i == 0 || *v < lo) lo = *v;
      if (i == 0 || *v > hi) hi = *v;
    }
    put_signed_varint(index, lo);
    put_signed_varint(index, hi);
    return;
  }
  double lo = 0, hi = 0;
  for (size_t i = 0; i < vals.size(); ++i) {
    const auto v = parse_float(vals[i]);
    if (!v) throw ValueError("could not convert string to float");
    if (i == 0) {
      lo = hi = *v;
      continue;
    }
    if (*v < lo) lo = *v;
    if (*v > hi) hi = *v;
  }
  char bytes[16];
  std::memcpy(bytes, &lo, 8);
  std::memcpy(bytes + 8, &hi, 8);
  index.append(bytes, 16);
}

}  // namespace qz7::qcolumnar

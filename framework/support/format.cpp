/*
 * Turns integers and doubles into report text. Integers and the integer part of fixed_grouped
 * share one digit-grouping helper, while floating-point text comes from std::to_chars, with nan
 * and infinities handled before it. The functions share no state and can be called in any order.
 */
#include "format.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace qz7 {
namespace {

std::string group_digits(std::string digits) {
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A comma goes where the digits left are a multiple of three: "1234567" gets one before i = 1
    // and i = 4, giving "1,234,567".
    if (i && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts a three-byte character
  // once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string group_unsigned(unsigned long long v) { return group_digits(std::to_string(v)); }

std::string group_signed(long long v) {
  if (v >= 0) return group_unsigned(static_cast<unsigned long long>(v));
  std::string out(1, '-');
  // Negating as unsigned keeps the smallest long long defined, whose magnitude does not fit in the
  // signed type.
  out += group_unsigned(0ULL - static_cast<unsigned long long>(v));
  return out;
}

std::string decimal_text(u128 v) {
  std::string s;
  // The body runs before the test so that zero still yields one digit.
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v);
  return s;
}

std::string rjust(std::string_view text, size_t width) {
  const size_t n = char_count(text);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out.append(text);
  return out;
}

std::string ljust(std::string_view text, size_t width) {
  const size_t n = char_count(text);
  std::string out(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string fixed(double v, int prec) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // to_chars, unlike printf, ignores the C locale a caller may have set (which can
  // make the decimal point a comma); it rounds exactly, as the interpreter does.
  std::string out(64, '\0');
  while (true) {
    const auto r = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, prec);
    if (r.ec == std::errc()) {
      out.resize(static_cast<size_t>(r.ptr - out.data()));
      return out;
    }
    // Large values need more room: the biggest double has 309 integer digits, so the buffer grows
    // from 64 to 256 to 1024.
    out.resize(out.size() * 4);
  }
}

std::string fixed_grouped(double v, int prec) {
  const std::string text = fixed(v, prec);
  const size_t sign = text.starts_with('-') ? 1 : 0;
  size_t end = text.find('.');
  if (end == std::string::npos) end = text.size();
  // Looks past the sign, so "-inf" is caught by its 'i'.
  if (std::isdigit(static_cast<unsigned char>(text[sign])) == 0) return text;  // nan, inf
  return text.substr(0, sign) + group_digits(text.substr(sign, end - sign)) + text.substr(end);
}

std::string general(double v, int prec) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  prec = prec < 1 ? 1 : prec > 200 ? 200 : prec;  // the buffer holds 200 digits either way
  // The exponent after rounding to prec digits decides the form ("%g" rule).
  char buf[512];
  // Rounding can raise the exponent: 999999.5 at prec 6 becomes 1.00000e+06, so exp is 6 and the
  // exponent form is used.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, prec - 1);
  std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  std::string out;
  if (exp >= -4 && exp < prec) {
    // Leaves prec significant digits in total: 2.5 at prec 6 has exp 0 and gets five decimals,
    // "2.50000", trimmed below to "2.5".
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec - 1 - exp);
    out.assign(buf, r.ptr);
  } else {
    out = sci.substr(0, e);
  }
  // Without a point the zeros are significant: 600 at prec 3 must not shrink to "6".
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  if (!(exp >= -4 && exp < prec)) out += sci.substr(e);
  return out;
}

std::string percent_or_na(double part, double whole, int prec) {
  if (whole == 0) return "n/a";
  return fixed(part / whole * 100.0, prec) + "%";
}

}  // namespace qz7

#include "format.h"

#include <cmath>
#include <cstdio>

namespace qz7 {
namespace {

std::string group_digits(std::string digits) {
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string group_unsigned(unsigned long long v) { return group_digits(std::to_string(v)); }

std::string group_signed(long long v) {
  if (v >= 0) return group_unsigned(static_cast<unsigned long long>(v));
  std::string out(1, '-');
  out += group_unsigned(0ULL - static_cast<unsigned long long>(v));
  return out;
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
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", prec, v);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", prec, v);
  big.resize(static_cast<size_t>(n));
  return big;
}

std::string percent_or_na(double part, double whole, int prec) {
  if (whole == 0) return "n/a";
  return fixed(part / whole * 100.0, prec) + "%";
}

}  // namespace qz7

// Report formatting with the interpreter's format-spec results.
//
// group: "{:,}"; rjust/ljust: a field width that pads (never cuts), counting UTF-8
// characters; fixed: "{:.Nf}", correctly rounded like the interpreter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace qz7 {

std::string group_signed(long long v);
std::string group_unsigned(unsigned long long v);
template <class T>
  requires std::is_integral_v<T>
std::string group(T v) {
  if constexpr (std::is_signed_v<T>) {
    return group_signed(v);
  } else {
    return group_unsigned(v);
  }
}

// Pads text with blanks on the left (rjust) or right (ljust) to width characters.
std::string rjust(std::string_view text, size_t width);
std::string ljust(std::string_view text, size_t width);

// Fixed-point with prec decimals ("nan", "inf", "-inf" as the interpreter writes them).
std::string fixed(double v, int prec);

// "{:.Nf}%" of part / whole * 100, or "n/a" when whole is 0 (an empty input).
std::string percent_or_na(double part, double whole, int prec);

}  // namespace qz7

// Report formatting with the interpreter's format-specifier results.
//
// group: "{:,}"; rjust/ljust: a field width that pads (never cuts), counting UTF-8
// characters; fixed: "{:.Nf}" and general: "%g", correctly rounded like the interpreter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/support/varint.h"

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

// The decimal digits of v, without grouping ("0" for zero).
std::string decimal_text(u128 v);

// Pads text with blanks on the left (rjust) or right (ljust) to width characters.
std::string rjust(std::string_view text, size_t width);
std::string ljust(std::string_view text, size_t width);

// Fixed-point with prec decimals ("nan", "inf", "-inf" as the interpreter writes them).
std::string fixed(double v, int prec);

// "{:,.Nf}": fixed, with "," between groups of three digits of the integer part
// ("1,234", "-1,234.50").
std::string fixed_grouped(double v, int prec);

// The general format "%g" (prec significant digits, at least 1): fixed-point when the
// decimal exponent of the rounded value is at least -4 and below prec, else exponent
// form with at least two exponent digits; trailing zeros and a trailing point are
// dropped ("600", "2.5", "2.5e+06", "1e-05"). Correctly rounded, as the interpreter's
// "%g" % v.
std::string general(double v, int prec = 6);

// "{:.Nf}%" of part / whole * 100, or "n/a" when whole is 0 (an empty input).
std::string percent_or_na(double part, double whole, int prec);

}  // namespace qz7

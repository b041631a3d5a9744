/*
 * Turns the literal of a comparison into something a column's values can be tested against: a
 * numeric bound, the truth values admitted, or a refusal whose text names the column. Number texts
 * go through read_decimal, which keeps sign, digits and power of ten without loss; the result is
 * then either rounded to an integer digit by digit or converted to the nearest double. On integer
 * columns a quoted literal is cast first and held to the type's range, while an unquoted one keeps
 * its exact value. No state is kept between calls, and a refusal travels in the returned value, so
 * its outcome or refusal text has to be looked at before the rest.
 */
#include "framework/pushdown/literal_values.h"

#include <strings.h>

#include <cmath>
#include <limits>

#include "framework/pushdown/predicates.h"

namespace qz7::pushdown {
namespace {

// Integers of more digits than this are beyond every column value the engine reads
// (and every bound is an infinity past them).
constexpr int64_t kMaxIntegerDigits = 4096;
// Exponents are read saturating here: far beyond any meaningful number, far below
// overflow when digit counts are added.
constexpr int64_t kExponentCap = int64_t{1} << 40;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result is a view into the caller's text, not a copy, so it lasts only as long as that text.
std::string_view trimmed(std::string_view v) {
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  return v;
}

// Whether v is word in any letter case.
bool is_word(std::string_view v, std::string_view word) {
  // The sizes are compared first because strncasecmp looks at v.size() characters only: without
  // that check "t" would match "true".
  return v.size() == word.size() && strncasecmp(v.data(), word.data(), v.size()) == 0;
}

// Digits at p, a single underscore allowed between two of them, appended to out;
// moves p past them and returns how many digits there were.
size_t digit_run(std::string_view v, size_t& p, std::string& out) {
  size_t n = 0;
  while (p < v.size()) {
    if (is_digit(v[p])) {
      out.push_back(v[p++]);
      ++n;
    } else if (v[p] == '_' && n > 0 && p + 1 < v.size() && is_digit(v[p + 1])) {
      // The underscore is stepped over but neither stored nor counted. In "1__0" the first
      // underscore has no digit after it, so the run ends there and read_decimal refuses the text
      // for its leftover characters.
      ++p;
    } else {
      break;
    }
  }
  return n;
}

// digits + 1, digits a magnitude without leading zeros ("" for zero).
std::string plus_one(std::string digits) {
  // Carries from the last digit: "129" becomes "120", then "130". When every digit is a 9, or
  // there is none, the loop runs out and a 1 goes in front: "99" gives "100" and "" gives "1".
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
  return digits;
}

// half_away serves casts of quoted literals; ceiling and floor move a fractional bound inward to
// the next integer.
enum class Rounding { half_away, ceiling, floor };

// The integer a decimal rounds to; nullopt when it has more than kMaxIntegerDigits
// digits.
std::optional<Num> rounded(const Decimal& d, Rounding how) {
  // Zero has no digits, so it must leave before d.digits[0] is read below; a negative zero becomes
  // plain 0 here.
  if (d.digits.empty()) return Num::of_int(0);
  // How many digits stand left of the decimal point: 5.5 is "55" with exponent -1, so 1; 0.05 is
  // "5" with exponent -2, so -1.
  const int64_t whole_digits = static_cast<int64_t>(d.digits.size()) + d.exponent;
  // Tested before any text is built, since the exponent may be near 2^40 and the branch below
  // appends that many zeros.
  if (whole_digits > kMaxIntegerDigits) return std::nullopt;
  std::string whole;
  char first_fraction = '0';
  bool fraction = false;
  if (d.exponent >= 0) {
    whole = d.digits + std::string(static_cast<size_t>(d.exponent), '0');
  } else if (whole_digits > 0) {
    whole = d.digits.substr(0, static_cast<size_t>(whole_digits));
    first_fraction = d.digits[static_cast<size_t>(whole_digits)];
    fraction = true;  // digits carry no trailing zeros
  } else {
    // 0.5 has whole_digits 0, so its first digit is the first after the point; 0.05 has -1, so a
    // zero stands there and half_away leaves it at 0.
    first_fraction = whole_digits == 0 ? d.digits[0] : '0';
    fraction = true;
  }
  bool away = false;  // the magnitude goes up by one
  if (fraction) {
    // Only the magnitude is adjusted, so the sign decides for ceiling and floor: 5.5 has ceiling 6
    // and floor 5, -5.5 has ceiling -5 and floor -6. half_away ignores the sign, giving 6 and -6.
    switch (how) {
      case Rounding::half_away:
        away = first_fraction >= '5';
        break;
      case Rounding::ceiling:
        away = !d.negative;
        break;
      case Rounding::floor:
        away = d.negative;
        break;
    }
  }
  if (away) whole = plus_one(whole.empty() ? std::string() : whole);
  if (whole.empty()) whole.assign(1, '0');
  // -0.3 under half_away ends with the whole part "0", which must not carry a minus sign.
  return Num::of_digits(d.negative && whole != "0", whole);
}

// Relies on read_decimal moving trailing zeros into the exponent: "5.0" arrives as "5" with
// exponent 0 and counts as an integer.
bool integral(const Decimal& d) { return d.exponent >= 0 || d.digits.empty(); }

Num infinity(bool negative) { return Num::of_real(negative ? -INFINITY : INFINITY); }

std::string quoted(std::string_view text) {
  std::string out(1, '\'');
  out.append(text);
  out.push_back('\'');
  return out;
}

std::string what_column(const SqlType& type, std::string_view column_name) {
  return "the " + type.name + " column " + quoted(column_name);
}

Bound refused(std::string reason) {
  Bound b;
  b.outcome = Bound::Outcome::refused;
  b.refusal = std::move(reason);
  return b;
}

bool strict_op(Comparison op) { return op == Comparison::gt || op == Comparison::lt; }

bool lower_op(Comparison op) { return op == Comparison::gt || op == Comparison::ge; }

// A text the engine reads as a number in base 16 or 2 ("0x10"), which is no decimal.
bool other_base(std::string_view text) {
  const std::string_view v = trimmed(text);
  return v.size() > 2 && v[0] == '0' && std::string_view("xXbB").find(v[1]) != std::string_view::npos;
}

Bound integer_bound(const SqlType& type, const Literal& literal, Comparison op, std::string_view column_name) {
  const auto d = read_decimal(literal.text);
  if (!d) {
    if (literal.quoted && other_base(literal.text))
      return refused(quoted(literal.text) + " is a number in another base than ten: write it in decimal to compare " +
                     what_column(type, column_name) + " with it");
    return refused(quoted(literal.text) + " is not a value of " + what_column(type, column_name));
  }
  Bound b;
  b.strict = strict_op(op);
  if (literal.quoted) {
    // The engine casts the text to the column's type, then compares.
    const auto v = rounded(*d, Rounding::half_away);
    // No value means more than kMaxIntegerDigits digits. A type without a range still gets a
    // usable bound, an infinity of the literal's sign; a bounded type refuses it next.
    if (!v && !type.bounded) {
      b.value = infinity(d->negative);
      return b;
    }
    // The range is tested after rounding, so '9223372036854775807.5' on a BIGINT column rounds up
    // to one past the maximum and is refused.
    if (!v || (type.bounded && (compare(*v, type.min) == -1 || compare(*v, type.max) == 1)))
      return refused(quoted(literal.text) + " is outside the range of " + what_column(type, column_name));
    b.value = *v;
    return b;
  }
  // No range check for an unquoted integer: a value past the column's range is still a valid
  // bound, one that simply lies beyond all its cells. The rounding mode is irrelevant, as there is
  // no fraction.
  if (integral(*d)) {
    const auto v = rounded(*d, Rounding::floor);
    b.value = v ? *v : infinity(d->negative);
    return b;
  }
  // A fraction between two integers: the integers inward of it.
  if (op == Comparison::eq) {
    b.outcome = Bound::Outcome::none;
    return b;
  }
  const auto v = rounded(*d, lower_op(op) ? Rounding::ceiling : Rounding::floor);
  b.value = v ? *v : infinity(d->negative);
  // The rounded integer itself satisfies the comparison: > 5.5 becomes >= 6, and keeping the bound
  // strict would lose 6.
  b.strict = false;
  return b;
}

Bound real_bound(const SqlType& type, const Literal& literal, Comparison op, std::string_view column_name) {
  std::optional<double> f;
  // Only a quoted literal may spell an infinity or NaN; an unquoted one has to be a decimal
  // number.
  if (literal.quoted) {
    f = cast_double(literal.text);
  } else if (const auto d = read_decimal(literal.text)) {
    f = decimal_double(*d);
  }
  if (!f) return refused(quoted(literal.text) + " is not a value of " + what_column(type, column_name));
  Bound b;
  b.value = Num::of_real(*f);
  b.strict = strict_op(op);
  return b;
}

}  // namespace

SqlType sql_type(std::string_view name) {
  SqlType t;
  t.name = std::string(name);
  if (name == "BIGINT" || name == "HUGEINT") {
    t.domain = Domain::integer;
    t.bounded = true;
    const int bits = name == "BIGINT" ? 63 : 127;
    // Summed from two halves because 1 << 127 does not fit a signed 128-bit integer. For BIGINT it
    // is 2^62 - 1 + 2^62 = 2^63 - 1, and the minimum is then -max - 1.
    const i128 max = (i128{1} << (bits - 1)) - 1 + (i128{1} << (bits - 1));  // 2^bits - 1
    t.max = Num::of_int(max);
    t.min = Num::of_int(-max - 1);
  } else if (name == "BIGNUM") {
    t.domain = Domain::integer;
  } else if (name == "DOUBLE") {
    t.domain = Domain::real;
  } else if (name == "VARCHAR") {
    t.domain = Domain::text;
  } else if (name == "BOOLEAN") {
    t.domain = Domain::boolean;
  }
  return t;
}

std::optional<Decimal> read_decimal(std::string_view text) {
  const std::string_view v = trimmed(text);
  size_t p = 0;
  Decimal d;
  if (p < v.size() && (v[p] == '+' || v[p] == '-')) d.negative = v[p++] == '-';
  std::string digits;
  // Whole and fraction digits go into one string, and the exponent is lowered later by the
  // fraction's length. "12.50e3" collects "1250" with exponent 3 - 2 = 1; dropping the trailing
  // zero leaves "125" with exponent 2, which is 12500.
  const size_t whole = digit_run(v, p, digits);
  size_t fraction = 0;
  if (p < v.size() && v[p] == '.') {
    ++p;
    fraction = digit_run(v, p, digits);
  }
  if (whole + fraction == 0) return std::nullopt;
  int64_t exponent = 0;
  if (p < v.size() && (v[p] == 'e' || v[p] == 'E')) {
    ++p;
    bool negative = false;
    if (p < v.size() && (v[p] == '+' || v[p] == '-')) negative = v[p++] == '-';
    std::string e;
    if (digit_run(v, p, e) == 0) return std::nullopt;
    // Clamping at each step keeps the product within 64 bits however long the exponent is.
    for (char c : e) exponent = std::min(kExponentCap, exponent * 10 + (c - '0'));
    if (negative) exponent = -exponent;
  }
  if (p != v.size()) return std::nullopt;
  exponent -= static_cast<int64_t>(fraction);
  // Without leading zeros, and trailing ones moved into the exponent.
  size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  size_t end = digits.size();
  while (end > lead && digits[end - 1] == '0') --end;
  // Every spelling of zero ends in this one form, with its exponent dropped; the sign stays so
  // that decimal_double can return -0.0.
  if (lead == end) return Decimal{d.negative, std::string(), 0};
  d.digits = digits.substr(lead, end - lead);
  d.exponent = exponent + static_cast<int64_t>(digits.size() - end);
  return d;
}

double decimal_double(const Decimal& d) {
  if (d.digits.empty()) return d.negative ? -0.0 : 0.0;
  // The value lies between 10^(magnitude - 1) and 10^magnitude. Past 400 it exceeds the largest
  // double (about 1.8e308), and below -400 it is under the smallest subnormal (about 4.9e-324), so
  // the ends need no parsing.
  const int64_t magnitude = static_cast<int64_t>(d.digits.size()) + d.exponent;
  if (magnitude > 400) return d.negative ? -INFINITY : INFINITY;
  if (magnitude < -400) return d.negative ? -0.0 : 0.0;
  const std::string text = (d.negative ? "-" : "") + d.digits + "e" + std::to_string(d.exponent);
  // The text is digits, an e and a whole exponent, a form parse_float accepts, so the optional
  // holds a value.
  return *parse_float(text);
}

std::optional<double> cast_double(std::string_view text) {
  if (const auto d = read_decimal(text)) return decimal_double(*d);
  std::string_view v = trimmed(text);
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (is_word(v, "inf") || is_word(v, "infinity")) return negative ? -INFINITY : INFINITY;
  if (is_word(v, "nan")) return negative ? -std::numeric_limits<double>::quiet_NaN()
                                           : std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

Bound number_bound(const SqlType& type, const Literal& literal, Comparison op, std::string_view column_name) {
  return type.domain == Domain::integer ? integer_bound(type, literal, op, column_name)
                                        : real_bound(type, literal, op, column_name);
}

std::string text_range_refusal(const Literal& literal, std::string_view column_name) {
  return quoted(literal.text) + " compares as text with the VARCHAR column " + quoted(column_name) +
         ", and ranges here compare numbers: compare its text with =, or write the bound without quotes to "
         "compare the numbers its cells spell";
}

bool compares_by_sql_type(uint8_t coltype, const Literal& literal) {
  // On a text column a quoted literal counts only if it casts to a double, which includes inf and
  // nan.
  if (literal.quoted) return coltype != T_TEXT || cast_double(literal.text).has_value();
  const auto d = read_decimal(literal.text);
  return d && std::fabs(decimal_double(*d)) >= 9007199254740992.0;  // 2^53
}

std::optional<bool> cast_boolean(std::string_view text) {
  if (text == "1") return true;
  if (text == "0") return false;
  for (std::string_view word : {"true", "t", "yes", "y"})
    if (is_word(text, word)) return true;
  for (std::string_view word : {"false", "f", "no", "n"})
    if (is_word(text, word)) return false;
  return std::nullopt;
}

Truths boolean_truths(const Literal& literal, Comparison op, std::string_view column_name) {
  Truths out;
  const SqlType type = sql_type("BOOLEAN");
  Num value;
  if (literal.quoted) {
    const auto b = cast_boolean(literal.text);
    if (!b) {
      out.refusal = quoted(literal.text) + " is not a value of " + what_column(type, column_name) +
                    " (true, false, t, f, yes, no, y, n, 1 and 0 are, in any letter case)";
      return out;
    }
    value = Num::of_int(*b ? 1 : 0);
  } else {
    const auto d = read_decimal(literal.text);
    if (!d) {
      out.refusal = quoted(literal.text) + " is not a value of " + what_column(type, column_name);
      return out;
    }
    // The spelling is tested, not the value: "1.0" and "1e0" are refused for a range although they
    // equal 1, while = accepts them.
    if (op != Comparison::eq && literal.text.find_first_of(".eE") != std::string::npos) {
      out.refusal = what_column(type, column_name) + " orders its values against whole numbers, not against " +
                    literal.text;
      return out;
    }
    const auto whole = integral(*d) ? rounded(*d, Rounding::floor) : std::nullopt;
    // An integer too long to round becomes an infinity, and a fraction a double: 0.5 equals
    // neither 0 nor 1, so = 0.5 admits nothing.
    value = whole ? *whole : integral(*d) ? infinity(d->negative) : Num::of_real(decimal_double(*d));
  }
  const auto admits = [&](int truth) {
    // Each truth value is tried as the number 0 or 1. For > 0, comparing 0 with 0 gives 0 and
    // fails, while comparing 1 with 0 gives 1 and passes, so only true is admitted.
    const int c = compare(Num::of_int(truth), value);
    switch (op) {
      case Comparison::eq:
        return c == 0;
      case Comparison::gt:
        return c > 0;
      case Comparison::ge:
        return c >= 0;
      case Comparison::lt:
        return c < 0;
      case Comparison::le:
        return c <= 0;
    }
    return false;
  };
  out.admits_false = admits(0);
  out.admits_true = admits(1);
  return out;
}

}  // namespace qz7::pushdown

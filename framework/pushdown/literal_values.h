// Literals of a statement as a SQL engine (DuckDB) compares them with a column: the
// column's type decides. A number column compares numbers, exactly for integers
// (BIGINT, HUGEINT, and BIGNUM past 38 digits) and as doubles for DOUBLE, and casts a
// quoted literal to its type first ('05' is 5, '5.5' is 6 on integers); a VARCHAR column
// compares text. What every front end's comparisons with literals stand on.
//
// Plain C++, pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/pushdown/numbers.h"

namespace qz7::pushdown {

// How the engine compares a column type's values with a literal.
enum class Domain : uint8_t {
  integer,  // exact integers: BIGINT, HUGEINT, BIGNUM
  real,     // doubles: DOUBLE
  text,     // text, byte by byte: VARCHAR
  boolean,  // truth values, false before true: BOOLEAN
  other,    // any other type (DATE, TIMESTAMP, JSON)
};

// A column type by the engine's name for it ("BIGINT", "DOUBLE", ...).
struct SqlType {
  std::string name;
  Domain domain = Domain::other;
  // integer: whether values are held to a range (BIGINT 64 bits, HUGEINT 128 bits), and
  // that range; BIGNUM has none.
  bool bounded = false;
  Num min, max;
};

SqlType sql_type(std::string_view name);

// A literal of a statement: a text in quotes (without them), or a number as written.
struct Literal {
  bool quoted = false;
  std::string text;
};

enum class Comparison : uint8_t { eq, gt, ge, lt, le };

// A decimal number read exactly: (-1 if negative) * digits * 10^exponent, digits
// without leading zeros ("" for zero).
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;
};

// The decimal a text spells as the engine reads a number in text: white space (space,
// 09-0D) around it, one optional sign, digits with an optional point and fraction (".5"
// and "5." too) and an optional exponent (e or E, an optional sign, digits); a single
// underscore may stand between two digits. nullopt for any other text (an infinity, a
// NaN, a number in another base).
std::optional<Decimal> read_decimal(std::string_view text);

// The nearest double to a decimal (ties to even); an infinity beyond the range.
double decimal_double(const Decimal& d);

// The double a text spells as the engine casts text to DOUBLE: read_decimal's forms,
// and inf, infinity or nan in any letter case with an optional sign (white space
// around). nullopt for any other text.
std::optional<double> cast_double(std::string_view text);

// One side of a comparison "column op literal" on a column of a number domain: the
// value the column's values are compared with and whether it is excluded; none when
// no value passes (an equality with a fraction on integers); refused with the reason
// when the literal is no value of the column's type.
struct Bound {
  enum class Outcome : uint8_t { value, none, refused };
  Outcome outcome = Outcome::value;
  Num value;  // integer domain: an integer (or an infinity past any); real: a double
  bool strict = false;
  std::string refusal;  // names the column as column_name
};

// The bound of literal under op on a column of type (named column_name in a refusal):
//  - integer, quoted: the text cast to an integer as the engine casts it (rounded half
//    away from zero: '5.5' is 6), within the type's range; op applies to that value;
//  - integer, a number: its exact value; a fraction bounds the integers inward (> 5.5
//    and >= 5.5 are >= 6, < 5.5 and <= 5.5 are <= 5) and equals none;
//  - real: the nearest double of the literal (cast_double for a quoted one: 'NaN' is
//    NaN, which the engine orders above every number and equal to NaN); op applies to
//    it.
// REQUIRES: type.domain is integer or real.
Bound number_bound(const SqlType& type, const Literal& literal, Comparison op, std::string_view column_name);

// The reason a range (>, >=, <, <=, BETWEEN) with a quoted literal is refused on a
// text column (the engine orders text as text, which the pushdown does not).
std::string text_range_refusal(const Literal& literal, std::string_view column_name);

// Whether the type of a column stored as coltype (T_TEXT, T_INT, T_DEC) decides how
// literal compares with it, where the storage type's rules would not give the engine's
// answer: a quoted literal on a number column (an integer column is BIGINT; a decimal
// column's cells may be integers past 64 bits, doubles, or text with leading zeros),
// and one that reads as a number on a text column; a number 2^53 or more in magnitude
// (where integers and doubles part).
bool compares_by_sql_type(uint8_t coltype, const Literal& literal);

// The truth a text spells as the engine casts text to BOOLEAN: true, t, yes, y, 1 or
// false, f, no, n, 0 in any letter case, nothing around (' true' and 'on' are none);
// nullopt for any other text.
std::optional<bool> cast_boolean(std::string_view text);

// The truth values a condition "column op literal" on a BOOLEAN column admits, as the
// engine compares them (false before true), or the reason the literal is refused
// (naming the column as column_name):
//  - quoted: the truth cast_boolean reads ('y' is true), refused when it reads none;
//  - a number: a truth value compares as the number 1 or 0 (= 1 is true, = 2 and = 0.5
//    admit none, < 2 admits both); a range takes whole numbers only, written without
//    a point or an exponent, since the engine orders truth values against no other.
struct Truths {
  bool admits_false = false, admits_true = false;
  std::string refusal;  // not empty: the literal is refused
};

Truths boolean_truths(const Literal& literal, Comparison op, std::string_view column_name);

// The engine's name of the type a column stored as T_INT has (BIGINT).
inline constexpr std::string_view INTEGER_COLUMN_TYPE = "BIGINT";

}  // namespace qz7::pushdown

// The types a SQL engine reading a CSV file gives a value when it detects a column's
// type: which values read as a boolean, an integer, a double, a time, a date or a
// timestamp without losing text the engine keeps. A number written with a leading
// zero ("00501", "007") or a plus sign is text, as the engine reads it; so is a number
// with underscores or a thousands separator.
//
// What leaves the archive as a typed value (Arrow, DuckDB, pandas, Polars) and the
// header decision of a table both stand on these rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qz7::pushdown {

// One bit per type, in the order an engine tries them when it types a column.
enum EngineType : uint8_t {
  E_BOOL = 1,       // true, false, t, f, yes, no (any letter case)
  E_INT = 2,        // [-]digits, no leading zero (a lone 0 and -0 are fine), blanks around
  E_DOUBLE = 4,     // an E_INT, or [-]digits.digits / .digits / digits. with an optional
                    // exponent, or [-]inf, infinity, nan (any case); blanks around
  E_TIME = 8,       // h:mm, h:mm:ss, h:mm:ss.fff
  E_DATE = 16,      // y-m-d, m-d-y or d-m-y with "-", "/" or "." between the parts
  E_TIMESTAMP = 32, // an E_DATE, or a date, " " or "T", a time and an optional zone
};

// The types value reads as (a set of EngineType bits); 0 when it is text only. The
// empty value has no type: callers treat it as a missing value (NULL).
uint8_t engine_types(std::string_view value);

// The truth value holds in a column typed BOOLEAN (E_BOOL): true, t, yes or false, f,
// no in any letter case, nothing around; nullopt for any other value.
std::optional<bool> engine_boolean(std::string_view value);

// The type a column of values gets: the first type of the order above that every
// value has (types: the values' engine_types and-ed together), 0 for text.
inline uint8_t engine_column_type(uint8_t types) { return static_cast<uint8_t>(types & -types); }

}  // namespace qz7::pushdown

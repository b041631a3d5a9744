// Values of CSV cells that a SQL engine reading the file (DuckDB's read_csv) types as
// BOOLEAN, DATE, TIMESTAMP or as an integer past 64 bits (HUGEINT), on the common
// spellings: each function takes a cell's value (quotes already removed) and gives
// its value, or nullopt when the engine would not read it so. Whatever none of them
// reads stays text.
//
// Plain C++, pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qz7::arrow_export {

// true, false, t, f, yes, no in any letter case, nothing around them.
std::optional<bool> csv_boolean(std::string_view value);

// YYYY-M-D (a year of four digits from 0001, month and day of one or two digits, a
// day that exists), blanks (space, tab) around it: days since 1970-01-01.
std::optional<int32_t> csv_date(std::string_view value);

// A date as csv_date reads it, then "T" or one space, then H:M[:S[.fraction]] (hour
// 0-23, minute and second 0-59, each of one or two digits; the fraction of any
// number of digits, cut to microseconds as the engine cuts it), blanks around it:
// microseconds since 1970-01-01 00:00:00. A time zone makes it text here (the engine
// reads that as TIMESTAMP WITH TIME ZONE).
std::optional<int64_t> csv_timestamp(std::string_view value);

// An integer the engine reads exactly only past 64 bits: [-]digits without a leading
// zero, blanks around it, outside the signed 64-bit range and of at most 38 digits
// (what a 128-bit decimal of precision 38 holds). nullopt for anything else, an
// integer within 64 bits included.
std::optional<__int128> csv_huge_integer(std::string_view value);

}  // namespace qz7::arrow_export

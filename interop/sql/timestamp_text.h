// Timestamps of typed table columns: the column's unit from its Arrow type text, a
// literal read as a timestamp, and the cell text the table writer gives that instant.
//
// Plain C++, pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz7::sql {

// A timestamp column: the digits of its fraction of a second (0 for seconds, 3 for
// milliseconds, 6 for microseconds, 9 for nanoseconds), and whether it carries a time
// zone.
struct TimestampColumn {
  int fraction_digits = 0;
  bool zoned = false;
};

// The column of an Arrow type text "timestamp[<unit>]" or "timestamp[<unit>, tz=<zone>]"
// (unit s, ms, us or ns); nullopt for any other type.
std::optional<TimestampColumn> timestamp_column(std::string_view arrow_type);

// A calendar date and time of day; the fraction of a second in nanoseconds.
struct Timestamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
  bool fraction_beyond_nanos = false;  // digits past the ninth that are not all zero
};

// A literal read as a timestamp, as a SQL engine casts text to one: blanks around it,
// a date YYYY-MM-DD (month and day of one or two digits), optionally followed by "T" or
// a blank and a time H:MM[:SS[.fraction]] (hour, minute and second of one or two
// digits), optionally followed by a zone offset (Z, +HH, +HHMM, +HH:MM or the same with
// "-"), which a column without a time zone does not take into account. nullopt for any
// other text and for a date or time that does not exist.
std::optional<Timestamp> parse_timestamp(std::string_view text);

// The cell text of t in a column without a time zone: "YYYY-MM-DD HH:MM:SS", then a
// point and fraction_digits digits when there are any. nullopt when t holds a
// fraction of a second finer than the column keeps (no cell holds that instant).
std::optional<std::string> timestamp_cell(const Timestamp& t, int fraction_digits);

}  // namespace qz7::sql

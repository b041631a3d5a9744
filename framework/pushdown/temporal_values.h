// Dates and timestamps in NDJSON text values, as a SQL engine reading the file (DuckDB's
// read_json) types a field of strings and compares it with a literal:
//  - a field whose string values all read in one date format is DATE; else, when every
//    one is a date and time with a zone offset (Z, +02:00, -0530, ...), TIMESTAMP WITH
//    TIME ZONE, each value the instant it names (kept in UTC); else, when they all read
//    in one timestamp format, TIMESTAMP, as written; else it stays text (VARCHAR). The
//    formats, in the order they are tried: dates y-m-d with a year of two digits, then
//    of up to four, d-m-y and m-d-y likewise; timestamps YYYY-MM-DDTHH:MM:SS, a date of
//    those with a blank and HH:MM:SS (h:mm:ss AM/PM after m-d-y), and YYYY-MM-DD
//    HH:MM:SS.ffffff. A value reads in the first format that reads the field's first
//    value when it can, else in the first tried after that one ("01-02-2024" is the 1st
//    of February; "24-01-02" the 2nd of January 2024 in a field whose first value
//    writes its year in two digits, of the year 24 after one that writes it in four;
//    a field of one format reads every value in it). White
//    space around a value is allowed; epoch, infinity and -infinity (any letter case)
//    read in every format, and inf and -inf are the infinities in a field of
//    timestamps with time zone. An empty text reads in none.
//  - a literal compared with such a field is cast to its type: a date, then optionally
//    "T" or a blank and a time H:MM[:SS[.fraction]], then optionally a zone offset
//    (ignored by DATE and TIMESTAMP; a TIMESTAMP WITH TIME ZONE without one is read in
//    the session's zone, framework/support/session_zone.h, as the engine reads it).
//
// A CSV column's values (CsvTemporalTyping) are typed as a SQL engine reading the file
// (DuckDB's read_csv) types them, over every value rather than the engine's sample:
//  - TIME when every value is a time of day H:M[:S[.fraction]] (24:00:00 included);
//  - DATE when every value reads in one date format: the formats above with "-", "/",
//    "." or a blank between the parts (MM/DD/YYYY, DD.MM.YYYY, YYYY/MM/DD, ...), the
//    first in the order above that reads them all;
//  - TIMESTAMP WITH TIME ZONE when every value reads as the engine casts text to a
//    timestamp (a date y-m-d, then "T" or a blank and a time) and one at least carries
//    a zone offset (Z, +HH, +HHMM, +HH:MM; a value without one is read in the
//    session's zone);
//  - TIMESTAMP when every value reads in one timestamp format (those above, with the
//    same separators), else when every value reads as that cast (a date alone as its
//    midnight); the offset of a value that comes after the engine's sniffed lines in a
//    column of timestamps without one is not taken into account, as there;
//  - text when a value with a time comes among dates alone within the engine's
//    sniffed lines (the first 2,048 lines of the file, its header included), or when
//    no type reads every value.
//
// UUIDs in NDJSON text values, as read_json types and compares them: a field whose
// string values are all UUIDs written 8-4-4-4-12 (36 characters, hex digits in any
// letter case, no braces, no blanks) is UUID, compared by value, so letter case does
// not matter; a literal compared with it is cast as the engine casts text to UUID
// (uuid_value, not strict). A CSV column of UUIDs stays text, as read_csv types it.
//
// Values are integers that order as the engine orders the type's values: days since
// 1970-01-01 (DATE), microseconds since 1970-01-01 00:00:00 (TIMESTAMP, and TIMESTAMP
// WITH TIME ZONE in UTC, TIME since midnight); infinity and -infinity are the greatest
// and least of them.
//
// Plain C++, pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "framework/support/varint.h"

namespace qz7::pushdown {

enum class TemporalKind : uint8_t { date, timestamp, timestamp_tz, time, uuid };

// The format of a TIMESTAMP read as the engine casts text (a CSV column's).
inline constexpr uint8_t ISO_TIMESTAMP = 0xFF;

// The type of a field of dates or timestamps: its kind and, for a date or a timestamp,
// the format (an index into the kind's formats, or ISO_TIMESTAMP) its values read in.
struct TemporalType {
  TemporalKind kind = TemporalKind::date;
  uint8_t format = 0;
  bool operator==(const TemporalType&) const = default;
};

// "DATE", "TIMESTAMP", "TIMESTAMP WITH TIME ZONE", "TIME" or "UUID".
const char* temporal_type_name(TemporalKind kind);

// The format of type as strptime writes it ("%Y-%m-%dT%H:%M:%S"); "" for a timestamp
// with time zone, a time, a UUID and an ISO_TIMESTAMP, whose values read as the engine casts
// text.
const char* temporal_format_text(TemporalType type);

// Whether type is one of the types a typing gives: a known kind and, for a date or a
// timestamp, one of its kind's formats (a read type from outside, checked before use).
bool temporal_type_known(TemporalType type);

// The type named by temporal_type_name and temporal_format_text; nullopt for any other
// pair.
std::optional<TemporalType> temporal_type_named(std::string_view name, std::string_view format);

// The type a field takes from its string values: add() each value (a JSON string's
// text, escapes undone; nulls are not values) in the order of the file; type() then
// tells.
class TemporalTyping {
 public:
  void add(std::string_view value);
  // Whether a type still fits every value added: once false, no value changes type().
  bool possible() const { return dates_ != 0 || zoned_ || timestamps_ != 0 || uuids_; }
  // nullopt: the field is text (also when no value was added).
  std::optional<TemporalType> type() const;

 private:
  bool any_ = false;
  bool uuids_ = true;                              // every value is a UUID 8-4-4-4-12
  uint64_t dates_ = ~uint64_t{0}, timestamps_ = ~uint64_t{0};  // the formats every value reads in
  bool zoned_ = true;                              // every value is an instant with an offset
  bool offsets_ = false;                           // a value with an offset came (no special)
  uint8_t first_date_ = 0, first_timestamp_ = 0;   // the formats the first value reads in first
};

// The type a CSV column takes from its values (the header's top comment): add() each
// non-empty value (a cell without one layer of double quotes) in the order of the file
// with the number of its line (the header's is 0); type() then tells.
class CsvTemporalTyping {
 public:
  CsvTemporalTyping();
  void add(std::string_view value, uint64_t line);
  // Whether a type still fits every value added.
  bool possible() const { return times_ || dates_ != 0 || timestamps_ != 0 || iso_ || zoned_; }
  // nullopt: the column is text (also when no value was added).
  std::optional<TemporalType> type() const;

 private:
  bool any_ = false;
  bool times_ = true;                 // every value is a time of day
  uint64_t dates_, timestamps_;       // the formats every value reads in
  bool iso_ = true;                   // every value reads as the cast, without an offset
  bool zoned_ = true;                 // ... with an offset or without
  bool dated_ = false;                // a date alone came
  bool plain_ = false;                // a timestamp without an offset came
  bool offsets_ = false;              // one with an offset came
  bool timed_after_dates_ = false;    // a time came after dates alone, within the sniffed lines
  bool late_offsets_ = false;         // the first offset came after them, after plain timestamps
};

// The value of value (a string of a field of type) as the field reads it: its format's
// reading, or for a timestamp with time zone the instant it names. nullopt when value
// does not read so, and for a UUID (uuid_value).
std::optional<int64_t> temporal_value(TemporalType type, std::string_view value);

// A literal cast to a value of kind (a TIME takes a time of day, with an offset that is
// not taken into account, or a timestamp's time of day); nullopt for a text this cast does not read (which
// the engine refuses, or reads in a form not taken here, such as a time-zone name).
std::optional<int64_t> temporal_literal(TemporalKind kind, std::string_view text);

// A UUID's value as the engine reads text: 32 hex digits in any letter case, optionally
// in braces, with hyphens anywhere between them (strict: exactly 8-4-4-4-12, no
// braces, as read_json takes a field's values). The value is the 128 bits less 2^127,
// so that values order as the engine orders UUIDs (as their lower-case texts).
// nullopt for any other text (blanks around included).
std::optional<i128> uuid_value(std::string_view text, bool strict);

// The calendar the values are counted in (proleptic Gregorian): days from 1970-01-01
// to y-m-d, and the days of month m of year y.
int64_t days_from_civil(int64_t y, int m, int d);
int days_in_month(int64_t y, int m);

}  // namespace qz7::pushdown

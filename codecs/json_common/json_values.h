// The values of NDJSON cells as a SQL engine reading the records (DuckDB read_json)
// sees them. A cell of a queryable NDJSON archive is the text of one JSON value as
// written in its record; its stored bytes never change, only what comparisons and
// exports take from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qz7::json {

// What a JSON value text holds, by its first character after JSON white space.
enum class JsonKind : uint8_t {
  null,     // null, or nothing at all
  boolean,  // true or false
  integer,  // a number without a fraction or an exponent
  number,   // any other number (a fraction or an exponent)
  string,   // a string literal
  other,    // an array or an object (or a text that is no JSON value)
};

// cell without the JSON white space around it: the value's JSON text as written.
std::string_view json_text(std::string_view cell);

// Whether the JSON text v (without white space around it) is a NaN or an infinity as
// the engine reads them in JSON: nan, inf or infinity in any letter case, an optional
// "-" before (NaN, -Infinity, -nan).
bool nonfinite_number(std::string_view v);

// The kind of cell. Looks at the first character only (and the words null, true and
// false, and the NaN and infinities of nonfinite_number, which are numbers), never at
// the whole text.
JsonKind json_kind(std::string_view cell);

// The value of cell: a string literal's characters, its escapes decoded (\" \\ \/ \b
// \f \n \r \t and \uXXXX, a surrogate pair as one character) and written as UTF-8, in
// scratch when an escape was decoded; null as the empty view (a missing value);
// anything else, and a string literal that does not read as one, the cell without the
// JSON white space around it.
std::string_view json_value(std::string_view cell, std::string& scratch);

// The kinds of one column's values, given a value at a time, as the engine types the
// field they are the values of: values of one kind (booleans, numbers or strings; nulls
// aside) have that kind's type; values of several kinds, or arrays or objects, its JSON
// type, whose values are their JSON texts (append_engine_json).
class KindTally {
 public:
  void add(std::string_view cell) { add(json_kind(cell)); }
  void add(JsonKind kind);
  // Whether the values given so far make the JSON type; more values never undo it.
  bool json() const { return (kinds_ & kOther) || (kinds_ & (kinds_ - 1)); }

 private:
  enum : uint8_t { kBoolean = 1, kNumber = 2, kString = 4, kOther = 8 };
  uint8_t kinds_ = 0;
};

// Appends the JSON text of value (the text of one JSON value) as the engine's JSON
// type gives it, the value read and written again: no white space between tokens,
// strings quoted with \" \\ \b \f \n \r \t and \u00XX (capital hex) for the other
// characters below U+0020 escaped and nothing else, "-0" as "0", other integers as
// written, other numbers in their shortest form (positional from 1e-6 up to below 1e21,
// ".0" after an integral value, else d.ddde-X) unless beyond the double range (then as
// written). False, with out undefined, for a text that is no JSON value.
bool append_engine_json(std::string& out, std::string_view value);

// Whether the JSON text of cell as the engine's JSON type writes it (append_engine_json)
// is text; null (a missing value) and a text that is no JSON value never are. scratch
// holds that text afterwards.
bool engine_json_equals(std::string_view cell, std::string_view text, std::string& scratch);

}  // namespace qz7::json

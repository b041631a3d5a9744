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

// The kind of cell. Looks at the first character only (and the words null, true and
// false), never at the whole text.
JsonKind json_kind(std::string_view cell);

// The value of cell: a string literal's characters, its escapes decoded (\" \\ \/ \b
// \f \n \r \t and \uXXXX, a surrogate pair as one character) and written as UTF-8, in
// scratch when an escape was decoded; null as the empty view (a missing value);
// anything else, and a string literal that does not read as one, the cell without the
// JSON white space around it.
std::string_view json_value(std::string_view cell, std::string& scratch);

}  // namespace qz7::json

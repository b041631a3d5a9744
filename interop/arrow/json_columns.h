// Columns of NDJSON cells as Arrow arrays holding their values, typed as DuckDB's
// read_json types the records' fields: strings without their quotes and escapes,
// JSON null as null, numbers and booleans typed.
//
// Plain C++ on the cells (each the text of one JSON value, codecs/json_common/
// json_values.h); no Python.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/pushdown/temporal_values.h"
#include "interop/arrow/arrow_export.h"

namespace qz7::arrow_export {

// The type a column of JSON values leaves as, from its values other than null (a
// column with none is text, all null):
//  - boolean: every value is true or false (BOOLEAN);
//  - int64: every value is an integer within the signed 64-bit range (BIGINT);
//  - float64: every value is a number, one at least with a fraction or an exponent or
//    beyond the unsigned 64-bit range (DOUBLE);
//  - digits: every value is an integer and one lies between the signed and the unsigned
//    64-bit limits, which the engine keeps exact in a 128-bit integer: the integers'
//    texts, exact;
//  - text: every value is a string;
//  - temporal: every value is a string, and the strings are dates or timestamps
//    (framework/pushdown/temporal_values.h: DATE, TIMESTAMP, TIMESTAMP WITH TIME ZONE);
//  - json: anything else, a column mixing kinds (a string and a number, a number and a
//    boolean) or holding arrays or objects: each value's JSON text as the engine's JSON
//    type gives it (read and written again: no white space, escapes only where JSON
//    needs them, numbers in their shortest form); a text that is no JSON value as it is.
enum class JsonColumnType : uint8_t { boolean, int64, float64, digits, text, json, temporal };

// A column's type: its kind, and the type of its dates or timestamps when temporal.
struct JsonType {
  JsonColumnType kind = JsonColumnType::json;
  pushdown::TemporalType moments;
};

JsonType json_column_type(const CellColumn& cells);

// json_column_type of a column whose cells come in parts (records read a few row groups
// at a time, in the order of the file): add() each part in turn; type() is
// json_column_type of all of them.
class JsonTyping {
 public:
  void add(const CellColumn& cells);
  JsonType type() const;

 private:
  bool any_ = false;  // a part held a value other than null
  JsonColumnType type_ = JsonColumnType::text;
  pushdown::TemporalTyping moments_;  // of the strings, while every value is one
};

// The type of the arrays build_json_column makes of a column of type t: date32,
// timestamp or timestamp_tz for the dates and timestamps of a temporal one.
ValueType json_array_type(const JsonType& t);

// Builds one column of type from its cells; JSON null (and an empty cell) is null
// whatever the type, an empty string is the empty text. Strings are UTF-8 as the
// other text columns are (U+FFFD for bytes that are not). A new array starts wherever
// the text would pass max_chunk bytes (build_column's rule). REQUIRES: type is
// json_column_type of the cells or of a column they are rows of, or float64 or json
// for any cells; max_chunk >= 1. BadCell for a number or a date or timestamp that does
// not convert; throws std::bad_alloc when memory runs out.
Column build_json_column(const CellColumn& cells, const JsonType& type, uint64_t max_chunk = MAX_STRING_CHUNK);

}  // namespace qz7::arrow_export

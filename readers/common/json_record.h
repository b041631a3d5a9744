// One line of an NDJSON file read as a JSON record, as a SQL engine reading the file
// (DuckDB read_json) reads it: the line must hold one JSON object, and its values are
// taken by the path of their keys, as the queryable NDJSON codec names its columns
// (o.code for {"o":{"code":...}}, an array one value as a whole).
//
// The grammar is JSON's (RFC 8259) with what that engine also takes: NaN, Infinity and
// inf in any letter case, each with an optional "-", as numbers (-NaN, nan, -Infinity),
// and a comma after the last member of an object or element of
// an array. Strings hold no raw control character and only JSON's escapes; numbers are
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?. An object that holds one key twice is
// no record (the engine refuses it). Nesting is followed with an explicit stack: no
// line can exhaust the call stack.
//
// Plain C++ on views: no allocation but the output, the stack and a key written with
// an escape.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz7::readers {

// One value of a record: the path of its keys, each the characters it names (a key
// written with escapes decoded to UTF-8, so "\u0061" is "a", and a key is held twice
// however it is written) and joined by "." (keys holding "." are not told apart from
// nesting, as the codec's column paths do not), and its JSON text as written (a string
// with its quotes). An object inside the record (outside arrays) is a value too, whole,
// given after the values inside it (object set).
struct RecordValue {
  std::string path;
  std::string_view value;
  bool object = false;
};

// The text of the record a line holds: without the blanks (space, tab, CR) around it
// and, as a record of a JSON array written one record a line, an opening "[" before it
// or a "," or "]" after it (not both brackets); the line itself when it is no such
// record (read_json_record tells).
std::string_view record_text(std::string_view line);

// Reads line as one record into values (cleared first), in the order the line writes
// them (an object where it closes); an empty object gives a record of no values. Around the object the line may
// hold blanks (space, tab, CR) and, as a record of a JSON array written one record a
// line, an opening "[" before the first record or a "," or "]" after one (not both
// brackets). false when the line is anything else: no JSON, a JSON value other than an
// object, an object cut short or followed by more text, a key held twice.
bool read_json_record(std::string_view line, std::vector<RecordValue>& values);

}  // namespace qz7::readers

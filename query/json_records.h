// Records of an NDJSON extract: the matching records of a queryable NDJSON archive
// written back as JSON lines, never as CSV of their value texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz7::query {

// Appends the record a structured line of the template segments held (segments[0],
// values[0], segments[1], ..., segments[n]) and "\n": the original line without what
// ends a record inside a JSON array (the "," or "]" after it) and without the CR of a
// CR LF line end. REQUIRES: segments.size() == values.size() + 1.
void append_json_record(std::string& out, const std::vector<std::string_view>& segments,
                        const std::vector<std::string_view>& values);

// Appends an object of the given fields and "\n": {"name": value, ...} in order, each
// name as the archive holds it (a key's text as written between its quotes) and each
// value as the JSON text it is; a field without a value (a key the record lacks) is
// left out. REQUIRES: names.size() == values.size().
void append_json_object(std::string& out, const std::vector<std::string_view>& names,
                        const std::vector<std::string_view>& values);

}  // namespace qz7::query

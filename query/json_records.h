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

// Appends an object of the given fields and "\n": each name is the path of its field
// (o.code for {"o": {"code": ...}}), so {"id": 3, "o": {"code": 9, "d": "x"}} with the
// fields nested in objects as the path says, in the order of their first fields; each
// key as the archive holds it (a key's text as written between its quotes) and each
// value as the JSON text it is; a field without a value (a key the record lacks) is
// left out, and an object all of whose fields are. A path that runs through or ends at
// another field is written as one key. REQUIRES: names.size() == values.size().
void append_json_object(std::string& out, const std::vector<std::string_view>& names,
                        const std::vector<std::string_view>& values);

}  // namespace qz7::query

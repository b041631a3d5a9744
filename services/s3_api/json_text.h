// JSON text as the interpreter's json.dumps writes it by default: ASCII only
// (ensure_ascii), every other character as a lower-case \u escape (surrogate pairs
// above U+FFFF), and ", " / ": " between items. The select answers of the S3 services
// are written with it; their rows can be large, so no Python object is made per cell.
//
// Plain C++. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qz7::s3 {

// Appends the escaped form of one code point (no quotes).
void append_json_code_point(std::string& out, uint32_t c);

// Appends a JSON string (with its quotes) for UTF-8 bytes decoded as the interpreter
// decodes them with errors="replace": each maximal ill-formed subsequence is U+FFFD.
void append_json_utf8(std::string& out, std::string_view utf8);

// Appends a JSON string for a cell of delimited text given as its bytes: the cell's
// value by the CSV cell rule (csv_cell), then UTF-8 decoded with replacement.
void append_json_cell(std::string& out, std::string_view cell);

// The JSON error answer of the services: {"error": message}, the message UTF-8 as
// append_json_utf8 takes it.
std::string json_error_text(std::string_view message_utf8);

}  // namespace qz7::s3

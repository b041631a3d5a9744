/*
 * Writes text as JSON strings in pure ASCII, so the output needs no further encoding. Input bytes
 * are first checked as UTF-8 and repaired if invalid, then walked code point by code point, with
 * plain runs copied whole. Stored cells and error messages go through the same path.
 */
#include "services/s3_api/json_text.h"

#include "framework/support/utf8.h"
#include "services/s3_api/s3_documents.h"

namespace qz7::s3 {

namespace {

const char HEX[] = "0123456789abcdef";

// Writes four hex digits, so unit must be below 0x10000; higher bits would be dropped.
void u_escape(std::string& out, uint32_t unit) {
  out += "\\u";
  out.push_back(HEX[(unit >> 12) & 15]);
  out.push_back(HEX[(unit >> 8) & 15]);
  out.push_back(HEX[(unit >> 4) & 15]);
  out.push_back(HEX[unit & 15]);
}

// Appends the escaped form of valid UTF-8 text.
void append_valid(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      // A run of plain ASCII goes out in one piece.
      size_t j = i + 1;
      while (j < s.size()) {
        const auto c = static_cast<uint8_t>(s[j]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    // next_code_point moves i past the sequence it reads, which is what advances the loop here.
    append_json_code_point(out, next_code_point(s, i));
  }
}

}  // namespace

void append_json_code_point(std::string& out, uint32_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x10000) {
    u_escape(out, c);
  } else {
    const uint32_t v = c - 0x10000;
    u_escape(out, 0xD800 | (v >> 10));
    u_escape(out, 0xDC00 | (v & 0x3FF));
  }
}

void append_json_utf8(std::string& out, std::string_view utf8) {
  out.push_back('"');
  if (valid_utf8(utf8)) {
    append_valid(out, utf8);
  } else {
    // The first call, given no buffer, only returns the repaired length; the second fills the
    // string.
    std::string fixed(utf8_replace_invalid(utf8, nullptr), '\0');
    utf8_replace_invalid(utf8, fixed.data());
    append_valid(out, fixed);
  }
  out.push_back('"');
}

void append_json_cell(std::string& out, std::string_view cell) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') append_json_utf8(out, csv_cell(cell));
  else append_json_utf8(out, cell);
}

std::string json_error_text(std::string_view message_utf8) {
  std::string out = "{\"error\": ";
  append_json_utf8(out, message_utf8);
  out += "}";
  return out;
}

}  // namespace qz7::s3

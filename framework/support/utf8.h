// UTF-8 as the interpreter's strict codec reads it (RFC 3629): no overlong forms, no
// encoded surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no sequence cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz7 {

// The UTF-8 byte-order mark, which some writers put before a file's first record: bytes
// of the file, never a part of its first record (nor of the name or value it begins).
inline constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// text without the byte-order mark that begins it, if one does.
inline std::string_view without_byte_order_mark(std::string_view text) {
  return text.starts_with(BYTE_ORDER_MARK) ? text.substr(BYTE_ORDER_MARK.size()) : text;
}

// Offset of the first byte of the first sequence that strict decoding refuses, or
// npos when the whole text is valid.
size_t utf8_error_offset(std::string_view text);

// True when text is valid UTF-8: what the strict decoder accepts.
inline bool valid_utf8(std::string_view text) { return utf8_error_offset(text) == std::string_view::npos; }

// text decoded with the interpreter's "replace" handler and encoded again: valid
// sequences as they are, each maximal ill-formed subsequence as one U+FFFD (EF BF BD).
// Writes to out and returns the byte count; with out null, only counts.
size_t utf8_replace_invalid(std::string_view text, char* out);

// Appends the UTF-8 form of code point c (REQUIRES: c <= 0x10FFFF). A surrogate is
// written in the three-byte form "surrogatepass" gives it.
inline void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes the code point at pos and moves pos past it. REQUIRES: pos < s.size() and
// s well-formed at pos (valid UTF-8, or an encoded surrogate as "surrogatepass"
// writes it). Never reads past the end of s.
inline uint32_t next_code_point(std::string_view s, size_t& pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t b = p[pos];
  if (b < 0x80) {
    ++pos;
    return b;
  }
  const size_t left = s.size() - pos;
  if (b < 0xE0 && left >= 2) {
    const uint32_t cp = (b & 0x1Fu) << 6 | (p[pos + 1] & 0x3Fu);
    pos += 2;
    return cp;
  }
  if (b < 0xF0 && left >= 3) {
    const uint32_t cp = (b & 0x0Fu) << 12 | (p[pos + 1] & 0x3Fu) << 6 | (p[pos + 2] & 0x3Fu);
    pos += 3;
    return cp;
  }
  if (left >= 4) {
    const uint32_t cp = (b & 0x07u) << 18 | (p[pos + 1] & 0x3Fu) << 12 | (p[pos + 2] & 0x3Fu) << 6 | (p[pos + 3] & 0x3Fu);
    pos += 4;
    return cp;
  }
  ++pos;  // malformed tail: one byte, one unit
  return b;
}

// The start of the code point that ends just before end. REQUIRES: end > 0.
inline size_t previous_code_point_start(std::string_view s, size_t end) {
  size_t i = end - 1;
  for (int k = 0; k < 3 && i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80; ++k) --i;
  return i;
}

}  // namespace qz7

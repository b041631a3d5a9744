// The character classes of the interpreter that the OSM line patterns and string
// methods use: \w and \d of a str pattern, and the white space of str.strip().
//
// The tables are generated at build time from the interpreter's own Unicode
// database (gen_unicode_classes.py), so they agree with it code point for code point.
#pragma once

#include <cstdint>
#include <string_view>

namespace qz7::osm {

// A word character of \w: str.isalnum() or "_".
bool is_word_slow(uint32_t cp);
inline bool is_word(uint32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
  }
  return is_word_slow(cp);
}

// White space as str.isspace() has it (29 code points, U+001C..U+001F among them).
bool is_space_slow(uint32_t cp);
inline bool is_space(uint32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  return is_space_slow(cp);
}

// The value 0..9 of a decimal digit of any script (\d, str.isdecimal()), or -1.
int digit_value_slow(uint32_t cp);
inline int digit_value(uint32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') ? static_cast<int>(cp - '0') : -1;
  return digit_value_slow(cp);
}

// str.lstrip(): the offset of the first code point of s that is not white space.
// REQUIRES: s is UTF-8 (encoded surrogates allowed).
size_t lstrip_offset(std::string_view s);
// str.rstrip(): the length of s without its trailing white space.
size_t rstrip_length(std::string_view s);

// Version of the Unicode database the tables were made from.
const char* unicode_version();

}  // namespace qz7::osm

/*
 * Turns raw bytes into code points and cuts them into lines. Decoding yields an owned Text, while
 * the strip and line helpers return views into their input, so that text must outlive them.
 */
#include "text.h"

namespace qz7::select {

Text decode_utf8_replace(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  Text out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    size_t len;
    // The second byte's range narrows after E0, ED, F0 and F4, which shuts out overlong forms,
    // surrogates and values above U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.push_back(0xFFFD);  // never a lead byte
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a misfit ends the maximal subpart.
    size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) break;
      const uint8_t c = p[i + k];
      const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (k == len) {
      out.push_back(cp);
    } else {
      out.push_back(0xFFFD);
    }
    // k counts the lead byte and the continuation bytes that fit, so a misfit is read again as a
    // new lead: E2 82 41 gives U+FFFD, then "A".
    i += k;
  }
  return out;
}

bool is_line_boundary(char32_t c) {
  if (c <= 0x1E) return (c >= 0x0A && c <= 0x0D) || c >= 0x1C;
  return c == 0x85 || c == 0x2028 || c == 0x2029;
}

TextView lstrip(TextView text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  return text.substr(i);
}

bool is_blank(TextView line) { return lstrip(line).empty(); }

std::vector<TextView> non_blank_lines(TextView text, size_t max_lines) {
  std::vector<TextView> out;
  // The limit is otherwise tested only after a line is visited, so zero needs its own exit.
  if (max_lines == 0) return out;
  for_each_line(text, [&](TextView line) {
    if (!is_blank(line)) out.push_back(line);
    return out.size() < max_lines;
  });
  return out;
}

}  // namespace qz7::select

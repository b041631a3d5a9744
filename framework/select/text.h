// Text as the sniffing rules see it: code points of UTF-8 decoded with replacement,
// the interpreter's line boundaries, and its white space (is_space of
// framework/support/char_classes.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/support/char_classes.h"

namespace qz7::select {

using Text = std::u32string;
using TextView = std::u32string_view;

// Decodes UTF-8, each maximal ill-formed subsequence replaced by one U+FFFD (the
// interpreter's "replace" handler): never fails. A byte-order mark stays as U+FEFF.
Text decode_utf8_replace(std::string_view bytes);

// The line boundaries of str.splitlines(): LF, CR (CR LF counts once), VT, FF,
// U+001C..001E, U+0085, U+2028, U+2029.
bool is_line_boundary(char32_t c);

// text without its leading white space.
TextView lstrip(TextView text);

// True for an empty or all-white-space line.
bool is_blank(TextView line);

// Calls visit(line) for each line of text, as str.splitlines() cuts it, until visit
// returns false.
template <class Visit>
void for_each_line(TextView text, Visit visit) {
  size_t start = 0;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char32_t c = text[i];
    if (!is_line_boundary(c)) {
      ++i;
      continue;
    }
    if (!visit(text.substr(start, i - start))) return;
    i += (c == U'\r' && i + 1 < n && text[i + 1] == U'\n') ? 2 : 1;
    start = i;
  }
  if (start < n) visit(text.substr(start));
}

// The first max_lines non-blank lines of text, unstripped.
std::vector<TextView> non_blank_lines(TextView text, size_t max_lines);

}  // namespace qz7::select

/*
 * Sorts Latin-1 text into tokens and white space with one table of class bits, and from those bits
 * finds the tokens that count as variables.
 */
#include "templatizer.h"

#include <algorithm>
#include <cstring>

#include "framework/support/char_classes.h"

namespace qz7::log {
namespace {

constexpr std::array<uint8_t, 256> make_latin1_classes() {
  std::array<uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c)
    if (is_space(c)) t[c] = kSpaceClass;
  for (unsigned c = '0'; c <= '9'; ++c) t[c] = kDigitClass;
  t[0xB2] = t[0xB3] = t[0xB9] = kDigitClass;
  return t;
}

}  // namespace

const std::array<uint8_t, 256> kLatin1Class = make_latin1_classes();

void find_variables(std::string_view line, std::vector<Span>& vars) {
  const auto* s = reinterpret_cast<const uint8_t*>(line.data());
  const size_t n = line.size();
  const uint8_t* cls = kLatin1Class.data();
  size_t i = 0;
  while (i < n) {
    while (i < n && (cls[s[i]] & kSpaceClass)) ++i;
    const size_t begin = i;
    uint8_t seen = 0;
    // The bits of the whole token are OR-ed, so one digit anywhere is enough: "ab7c" ends with 2
    // and is recorded, "abc" with 0 and is not. Trailing white space leaves an empty token with 0,
    // hence no empty span.
    for (uint8_t c; i < n && !((c = cls[s[i]]) & kSpaceClass); ++i) seen |= c;
    if (seen & kDigitClass) vars.push_back({begin, i});
  }
}

size_t count_marks(std::string_view tmpl) {
  return static_cast<size_t>(std::count(tmpl.begin(), tmpl.end(), kMark));
}

}  // namespace qz7::log

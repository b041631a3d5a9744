/*
 * Checks that command-line words are well-formed numbers and splits comma lists, handing back text
 * and not parsed values. integer_word and real_word both trim the word first, then walk it with an
 * index that must reach the end, so trailing characters refuse it. No range is checked here.
 */
#include "apps/media/cli_words.h"

#include "framework/support/char_classes.h"
#include "framework/support/format.h"
#include "framework/support/utf8.h"

namespace qz7::media {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The word without the white space around it; nullopt when it is not valid UTF-8.
std::optional<std::string_view> trimmed(std::string_view s) {
  if (!valid_utf8(s)) return std::nullopt;
  size_t begin = 0, end = 0, pos = 0;
  bool seen = false;
  // begin is set at the first character that is not white space and end moves past each later one,
  // so inner spaces stay: " 1 2 " gives "1 2", which the digit tests then refuse. A word of white
  // space alone gives an empty view.
  while (pos < s.size()) {
    const size_t at = pos;
    const char32_t c = next_code_point(s, pos);
    if (is_space(c)) continue;
    if (!seen) begin = at;
    seen = true;
    end = pos;
  }
  return s.substr(begin, end - begin);
}

// Moves p past a run of ASCII digits; true when there was at least one.
bool digits(std::string_view s, size_t& p) {
  const size_t start = p;
  while (p < s.size() && is_digit(s[p])) ++p;
  return p > start;
}

// Only a is folded, so the second argument must already be in lower case.
bool equal_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// Digits on one side of the point are enough: "5.", ".5" and "1e-3" pass, while ".", "e5" and "1e"
// do not.
bool decimal_number(std::string_view s) {
  size_t p = 0;
  const bool whole = digits(s, p);
  bool fraction = false;
  if (p < s.size() && s[p] == '.') {
    ++p;
    fraction = digits(s, p);
  }
  if (!whole && !fraction) return false;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    if (!digits(s, p)) return false;
  }
  return p == s.size();
}

}  // namespace

std::optional<std::string> integer_word(std::string_view utf8) {
  const std::optional<std::string_view> t = trimmed(utf8);
  if (!t) return std::nullopt;
  size_t p = 0;
  // The sign is skipped for the test but kept in the result; a sign alone fails because digits
  // needs at least one.
  if (p < t->size() && ((*t)[p] == '+' || (*t)[p] == '-')) ++p;
  if (!digits(*t, p) || p != t->size()) return std::nullopt;
  return std::string(*t);
}

std::optional<std::string> real_word(std::string_view utf8) {
  const std::optional<std::string_view> t = trimmed(utf8);
  if (!t) return std::nullopt;
  std::string_view body = *t;
  // One sign is removed, so "-inf" passes and "+-1" does not.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  const bool special = equal_ignoring_case(body, "inf") || equal_ignoring_case(body, "infinity") ||
                       equal_ignoring_case(body, "nan");
  if (!special && !decimal_number(body)) return std::nullopt;
  return std::string(*t);
}

std::vector<std::string_view> index_list_pieces(std::string_view word) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    // Empty pieces are kept: "1,,2" gives "1", "" and "2", and an empty word gives one empty
    // piece. The pieces are views into word, which must outlive them.
    const size_t comma = word.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(word.substr(start));
      return out;
    }
    out.push_back(word.substr(start, comma - start));
    start = comma + 1;
  }
}

// A KB here is 1000 bytes, not 1024.
std::string kb_figure(uint64_t bytes) { return fixed(static_cast<double>(bytes) / 1000.0, 0); }

}  // namespace qz7::media

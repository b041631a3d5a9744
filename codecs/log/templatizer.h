// Templates of the generic log codec.
//
// A line is cut into tokens (maximal runs of anything but white space) and the
// white-space runs between them. A variable is a token holding at least one digit;
// the template is the line with one MARK (U+0000) in place of every variable. Filling
// the template with its variables gives back every line that holds no MARK.
//
// White space and digits are the interpreter's classes: "\s" of the re module in
// Unicode mode and str.isdigit. On Latin-1 text they are
//   white space  0x09-0x0D, 0x1C-0x1F, 0x20, 0x85, 0xA0
//   digit        0x30-0x39, 0xB2, 0xB3, 0xB9 (superscript two, three and one)
// and come from one 256-entry table. Text of wider characters is handled by the same
// templates over char32_t with a caller-supplied class policy (see Latin1Classes for
// the interface).
//
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::log {

// Stands in a template for each variable token.
inline constexpr char kMark = '\0';

inline constexpr uint8_t kSpaceClass = 1;
inline constexpr uint8_t kDigitClass = 2;

// Class bits of every Latin-1 byte: kSpaceClass, kDigitClass or 0.
extern const std::array<uint8_t, 256> kLatin1Class;

// Class policy for Latin-1 text (one byte, one character). A policy for wider text
// offers the same two tests on its code units.
struct Latin1Classes {
  static bool space(unsigned c) { return c < 256 && (kLatin1Class[c] & kSpaceClass); }
  static bool digit(unsigned c) { return c < 256 && (kLatin1Class[c] & kDigitClass); }
};

// A half-open range [begin, end) of positions in a line.
struct Span {
  size_t begin;
  size_t end;
};

inline unsigned code_unit(char c) { return static_cast<unsigned char>(c); }
inline unsigned code_unit(char32_t c) { return static_cast<unsigned>(c); }

// Calls item(begin, end, is_space) for every item of the split of text, in order:
// tokens at even positions (possibly empty: before leading white space, after
// trailing white space, or the whole empty text) and maximal white-space runs at odd
// positions, so that the items joined give the text again. With max_splits > 0, at
// most that many runs split and the rest of the text is the last item; with
// max_splits < 0 nothing splits (re.split's maxsplit).
template <class CharT, class Classes, class OnItem>
void for_each_split_item(std::basic_string_view<CharT> text, const Classes& cls, OnItem&& item,
                    long long max_splits = 0) {
  const size_t n = text.size();
  size_t start = 0;
  size_t i = 0;
  long long splits = 0;
  while (max_splits >= 0) {
    while (i < n && !cls.space(code_unit(text[i]))) ++i;
    if (i == n || (max_splits > 0 && splits == max_splits)) break;
    item(start, i, false);
    const size_t run = i;
    while (i < n && cls.space(code_unit(text[i]))) ++i;
    item(run, i, true);
    start = i;
    ++splits;
  }
  item(start, n, false);
}

// Appends to vars the spans of line's variable tokens, in line order.
template <class CharT, class Classes>
void find_variables(std::basic_string_view<CharT> line, const Classes& cls, std::vector<Span>& vars) {
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && cls.space(code_unit(line[i]))) ++i;
    const size_t begin = i;
    bool digit = false;
    for (; i < n && !cls.space(code_unit(line[i])); ++i) {
      if (!digit && cls.digit(code_unit(line[i]))) digit = true;
    }
    if (digit) vars.push_back({begin, i});
  }
}

// Latin-1 hot path of find_variables: one table lookup per byte.
void find_variables(std::string_view line, std::vector<Span>& vars);

// Appends to tmpl the template of line: its text with one kMark in place of each
// span of vars (ordered, non-overlapping, as find_variables gives them).
template <class CharT>
void build_template(std::basic_string_view<CharT> line, const std::vector<Span>& vars,
                    std::basic_string<CharT>& tmpl) {
  size_t at = 0;
  for (const Span& v : vars) {
    tmpl.append(line.substr(at, v.begin - at));
    tmpl.push_back(static_cast<CharT>(kMark));
    at = v.end;
  }
  tmpl.append(line.substr(at));
}

// Appends to out the template filled with vars: the text before the first marker,
// then for each variable in turn the variable and the text up to the next marker.
// The walk stops as soon as either the variables or the markers are used up: with
// fewer variables than markers everything from the first unfilled marker on is
// dropped, with more the extra variables are ignored. Never fails.
template <class CharT, class Var>
void fill(std::basic_string_view<CharT> tmpl, const Var* vars, size_t n_vars, std::basic_string<CharT>& out) {
  size_t mark = tmpl.find(static_cast<CharT>(kMark));
  if (mark == tmpl.npos) {
    out.append(tmpl);
    return;
  }
  out.append(tmpl.substr(0, mark));
  for (size_t i = 0; i < n_vars; ++i) {
    out.append(vars[i]);
    const size_t seg = mark + 1;
    mark = tmpl.find(static_cast<CharT>(kMark), seg);
    if (mark == tmpl.npos) {
      out.append(tmpl.substr(seg));
      return;
    }
    out.append(tmpl.substr(seg, mark - seg));
  }
}

// Number of markers in a template.
size_t count_marks(std::string_view tmpl);

}  // namespace qz7::log

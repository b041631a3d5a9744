// Cutting one NDJSON line into literal segments and value spans, purely by position.
//
// Segment 0, value 0, segment 1, ..., the last value and the last segment, joined,
// give the line back: nothing is parsed, unescaped or validated. A value is a string
// that is not a key (a key is a string followed by only spaces or tabs and a colon),
// an array (one opaque value, brackets balanced outside strings), a number run (a
// minus sign or a digit, then digits and "+-.eE"), or the words true, null, false
// matched by their letters alone. Everything else (braces, keys, colons, commas,
// white space, other letters) is segment text. The sequence of a line's segments is
// its template.
//
// The scanner works on any character width so that the interpreter's str of any kind
// is cut the same way; characters above U+00FF are plain segment characters. Digits
// are 0-9 and the Latin-1 superscripts two, three and one (0xB2, 0xB3, 0xB9).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::qjson {

namespace detail {

enum : uint8_t { kDigit = 1, kNumberMore = 2 };

struct ClassTable {
  uint8_t c[256] = {};
  constexpr ClassTable() {
    for (int d = '0'; d <= '9'; ++d) c[d] = kDigit | kNumberMore;
    c[0xB2] = c[0xB3] = c[0xB9] = kDigit | kNumberMore;
    for (unsigned char x : {'+', '-', '.', 'e', 'E'}) c[x] = kNumberMore;
  }
};
inline constexpr ClassTable kClasses{};

template <typename Ch>
inline uint8_t char_class(Ch ch) {
  const uint32_t u = static_cast<uint32_t>(ch);
  return u < 256 ? kClasses.c[u] : 0;
}

// Past the string whose opening quote is at i - 1: the position of its closing quote,
// or n, n + 1 when it is left open (a backslash swallows the character after it, which
// may not exist).
template <typename Ch>
inline size_t string_close(const Ch* s, size_t n, size_t j) {
  while (j < n) {
    const Ch d = s[j];
    if (d == '\\') {
      j += 2;
    } else if (d == '"') {
      break;
    } else {
      ++j;
    }
  }
  return j;
}

}  // namespace detail

// The offset just past the bracket that closes the one at i (any of "[{" opens, any
// of "]}" closes, brackets inside strings do not count), or n when none does.
// REQUIRES: i < n and s[i] is "[" or "{".
template <typename Ch>
size_t balanced_end(const Ch* s, size_t n, size_t i) {
  int64_t depth = 0;
  while (i < n) {
    const Ch ch = s[i];
    if (ch == '"') {
      i = detail::string_close(s, n, i + 1) + 1;
      continue;
    }
    if (ch == '[' || ch == '{') {
      ++depth;
    } else if (ch == ']' || ch == '}') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return n;
}

// Calls emit(start, end) for every value span of s, left to right. Spans never
// overlap and are never empty; only the last may end past n (n + 1 or n + 2 for a
// string left open), which stands for the end of the line.
template <typename Ch, typename Emit>
void for_each_value_span(const Ch* s, size_t n, Emit&& emit) {
  size_t i = 0;
  while (i < n) {
    const Ch c = s[i];
    if (c == '"') {
      const size_t end = detail::string_close(s, n, i + 1) + 1;
      size_t k = end;
      while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
      if (!(k < n && s[k] == ':')) emit(i, end);  // a key stays in the segment
      i = end;
    } else if (c == '[') {
      const size_t end = balanced_end(s, n, i);
      emit(i, end);
      i = end;
    } else if (c == '-' || (detail::char_class(c) & detail::kDigit)) {
      size_t j = i + 1;
      while (j < n && (detail::char_class(s[j]) & detail::kNumberMore)) ++j;
      emit(i, j);
      i = j;
    } else if (c == 't' && n - i >= 4 && s[i + 1] == 'r' && s[i + 2] == 'u' && s[i + 3] == 'e') {
      emit(i, i + 4);
      i += 4;
    } else if (c == 'n' && n - i >= 4 && s[i + 1] == 'u' && s[i + 2] == 'l' && s[i + 3] == 'l') {
      emit(i, i + 4);
      i += 4;
    } else if (c == 'f' && n - i >= 5 && s[i + 1] == 'a' && s[i + 2] == 'l' && s[i + 3] == 's' && s[i + 4] == 'e') {
      emit(i, i + 5);
      i += 5;
    } else {
      ++i;
    }
  }
}

// The segments and values of one line, as views into it (reused from line to line).
struct LineSplit {
  std::vector<std::string_view> segments;  // values.size() + 1 of them
  std::vector<std::string_view> values;
};

// Cuts line into out (cleared first). A span end past the line is cut at its end.
void split_line(std::string_view line, LineSplit& out);

// Appends the template key of segments to key: per segment its length as a varint,
// then its bytes, so that two templates have equal keys exactly when they have the
// same segments.
void append_template_key(std::string& key, const std::vector<std::string_view>& segments);

// The segments a template key holds, as views into key. REQUIRES: key was written by
// append_template_key.
std::vector<std::string_view> template_segments(std::string_view key);

// Where the tail of a line's last segment starts: the run at its end that closes a
// record of a JSON array or a line, made of blanks (spaces, tabs), at most one "," or
// "]", blanks again and at most one CR. Lines whose segments differ only in that tail
// (the record before the closing bracket, a line without the CR of its neighbours)
// are records of one shape.
size_t tail_start(std::string_view last_segment);

// Appends the record key of segments to key: the template key with the last segment
// cut before its tail (tail_start) when there are values (a line of no values keeps
// its one segment whole). template_segments reads it back, the last segment without
// its tail.
void append_record_key(std::string& key, const std::vector<std::string_view>& segments);

// The number of verbatim lines that hold a record a scan cannot test: the lines of a
// verbatim stream (joined by "\n") with a character other than blanks, CR and the
// punctuation "[]{}," . Lines of that alone (the brackets that open and close a JSON
// array, empty lines) are no records.
uint64_t verbatim_records(std::string_view verbatim);

// The JSON key that ends segment, as written between its quotes: the leftmost match
// of "((?:[^"\\]|\\.)*)"\s*:\s*$ with the interpreter's white space (0x09-0x0D,
// 0x1C-0x1F, 0x20, 0x85, 0xA0), "." excluding a line feed. false when none.
bool trailing_key(std::string_view segment, std::string_view& key);

// The name of column c of a template whose segment c is given: its trailing key, else
// "[" c "]".
std::string field_name(std::string_view segment, size_t c);

// The path of every value column of a template (segments[c] precedes value c; ncols
// values): the keys of the objects that hold the value, outermost first, and its own
// key, joined by "." ({"o":{"code":...}} gives "o.code"), each key as written between
// its quotes; field_name for a value without a key of its own, and the key alone when
// the braces and keys of the segments before it do not nest (an object without a key
// for the value inside it, a brace closing none). Keys holding "." are not told apart
// from nesting.
std::vector<std::string> field_paths(const std::vector<std::string_view>& segments, size_t ncols);

// An object that a template writes inside its record: its path (named as field_paths
// names the paths of the values in it) and the template's text around its values, the
// values of columns first .. first + pieces.size() - 2. In a structured line the
// object's text is pieces[0], the cell of column first, pieces[1], ..., the last piece
// (an object that holds no value is its one piece).
struct TemplateObject {
  std::string path;
  size_t first = 0;
  std::vector<std::string> pieces;
};

// The objects of a template's segments (all ncols + 1 of them), in the order they
// close; objects that are no key's value are left out, and a template whose segments do
// not nest as objects do (a brace closing none) gives none.
std::vector<TemplateObject> template_objects(const std::vector<std::string_view>& segments);

}  // namespace qz7::qjson

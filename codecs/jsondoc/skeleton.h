// The skeleton scan of a whole JSON document: one pass over UTF-8 text that keeps
// every byte that is not a scalar value (whitespace, brackets, commas, colons, keys)
// in a skeleton, puts one 0x00 marker where each scalar value stood, and files the
// value's exact source text in the column of its path (path_table.h).
//
// The scan checks only what rebuilding needs: it accepts missing or extra commas
// and colons, a closing bracket of the other kind, any run of number characters as a
// number, and any string value content. It refuses (no result) a character outside
// whitespace, brackets, ",", ":", '"', "-0123456789" and the words true, false and
// null; a bracket, comma or colon with no open container; a colon without a pending
// key in an object; an unterminated string; a key that the interpreter's json reader
// refuses; anything but whitespace after the top-level value; an unclosed container;
// an empty or all-whitespace text. Nesting needs no machine stack; memory grows
// linearly with depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::jsondoc {

// Position just after the closing quote of the string literal whose opening quote
// is at text[i] (contents unexamined: a backslash skips the byte after it), or npos
// when the text ends first. When raw_lf is given it is set if an unescaped line feed
// byte lies inside the literal.
size_t scan_string(std::string_view text, size_t i, bool* raw_lf = nullptr);

// Where the values of a scan go. add(col, token) is called once per scalar value in
// document order; col is the value's column id (ids 0, 1, ... in order of the first
// value of each path), token a view into the text.
struct ValueSink {
  virtual ~ValueSink() = default;
  virtual void add(uint32_t col, std::string_view token, bool raw_lf) = 0;
};

struct Skeleton {
  std::string skeleton;  // the text with each scalar value replaced by 0x00
  std::string colids;    // one varint column id per marker
  uint32_t columns = 0;  // number of columns
};

// Scans text (UTF-8 holding no 0x00 byte; REQUIRES the caller to have checked) and
// returns true with out and the sink filled, or false when text is not one JSON
// document by the rules above (out and sink then hold garbage). Throws ValueError
// only for a document with more than 2^32 - 16 distinct paths.
bool parse_skeleton(std::string_view text, Skeleton& out, ValueSink& sink);

}  // namespace qz7::jsondoc

// Canonical compact JSON: the text the interpreter's json.dumps(value,
// separators=(",", ":"), ensure_ascii=False) writes, and the recogniser that tells
// whether a line is exactly that text for the value json.loads reads from it.
//
// Texts are bytes. The NDJSON codecs read their input either as Latin-1 (one byte,
// one character) or as validated UTF-8; the canonical form writes every character
// from U+0020 up as itself, so the same byte-level rules hold for both: a byte
// 0x20 or above other than '"' and '\' is one raw character or belongs to one.
//
// Canonical form, in detail:
// - no whitespace anywhere; "," between members and elements, ":" after each key;
// - strings: '"', the characters, '"'; only '"' (\"), '\' (\\), U+0008 (\b),
//   U+000C (\f), U+000A (\n), U+000D (\r), U+0009 (\t) and the other characters
//   below U+0020 (\u00xx, lower-case hex digits) are escaped;
// - integers: -?(0|[1-9][0-9]*), never "-0", at most kMaxIntDigits digits (the
//   interpreter refuses longer ones on reading and on writing);
// - other numbers: the interpreter's repr of the binary64 value (float_repr below),
//   "NaN", "Infinity" and "-Infinity" included;
// - true, false, null; object members in line order, no key twice in one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qz7::json {

// Deepest nesting of objects and arrays that a structured line may have (the root
// object is level 1). A deeper line is stored verbatim, and a tape that nests deeper
// is refused by the replay, so no input can exhaust a stack.
inline constexpr size_t kMaxDepth = 10000;

// The interpreter's limit on the digits of an integer read from or written as text.
inline constexpr size_t kMaxIntDigits = 4300;

// One token of a recognised line. Offsets are into the line; object and array
// events carry their member or element count. The events of a value come in
// document order: an object is followed by its members (a key event, then the
// events of the member's value), an array by its elements.
struct Event {
  enum Kind : uint8_t { kObject, kArray, kKey, kString, kScalar };
  Kind kind;
  bool escaped;    // key or string: the literal holds a backslash escape
  uint32_t pos;    // first byte of the token (the opening quote of a literal)
  uint32_t len;    // bytes of the token, quotes included
  uint32_t count;  // object: members, array: elements
};

// Decides whether lines are canonical compact JSON objects. Keeps its scratch
// buffers between calls; one object per thread.
class Recogniser {
 public:
  // True when line is exactly the canonical rendering of the JSON object it parses
  // to (see above) and nests at most kMaxDepth levels deep; events then holds its
  // tokens. On false, events holds garbage. Never reads outside line.
  bool object_line(std::string_view line, std::vector<Event>& events);

 private:
  struct Frame {
    uint32_t event;      // index of the object or array event
    uint32_t key_start;  // object: first of its keys in keys_
    int32_t key_set;     // object with many keys: its set in key_sets_, else -1
    bool object;
  };
  // Records key in the innermost object; false when the object already has it.
  bool add_key(Frame& f, std::string_view key);
  void pop_frame();
  std::vector<Frame> stack_;
  std::vector<std::string_view> keys_;
  // Hash sets of the open objects that have many keys, innermost last.
  std::vector<std::unordered_set<std::string_view>> key_sets_;
};

// Writes the interpreter's repr of v (json's "NaN", "Infinity", "-Infinity" for the
// non-finite values) into buf, which must hold kFloatReprMax bytes; returns the length.
// Shortest digits that read back as v; positional with at least one digit after the
// point when the decimal exponent e satisfies -4 <= e < 16, otherwise d[.ddd]e+XX
// with a signed exponent of at least two digits.
inline constexpr size_t kFloatReprMax = 32;
size_t float_repr(char* buf, double v);
void append_float_repr(std::string& out, double v);

// Appends the canonical literal of a string given as code points (as json.dumps
// writes it, quotes included), encoded as UTF-8; lone surrogates are written as
// their three-byte forms.
void append_string_literal_utf8(std::string& out, const char32_t* cps, size_t n);

// --- Reading string literals (json.loads of a text that starts with '"') ----------

// Why a literal failed to read, in the interpreter's words, and where.
struct LiteralError {
  const char* msg = nullptr;  // "Unterminated string starting at", "Extra data", ...
  size_t pos = 0;             // character offset the message refers to
};

// The content of a string literal read as Latin-1 bytes: its characters after
// unescaping. \u escapes may give characters above U+00FF, which Latin-1 text cannot
// hold; the first such character is kept in wide (0 when there is none).
struct Latin1Content {
  std::string bytes;  // the characters up to U+00FF, one byte each
  char32_t wide = 0;  // first character above U+00FF, or 0
};

// Reads text (Latin-1, first byte '"') as json.loads would: the literal, then
// nothing but JSON whitespace. Fills out (cleared first) and returns true, or sets
// err and returns false.
bool read_string_literal(std::string_view text, Latin1Content& out, LiteralError& err);
// The same, giving every character as a code point.
bool read_string_literal(std::string_view text, std::u32string& out, LiteralError& err);

// The same for UTF-8 text: the characters as UTF-8, a lone surrogate in the
// three-byte form "surrogatepass" writes. Unescaped bytes are copied unchanged, so
// equal strings give equal bytes whether their characters were escaped or not.
bool read_string_literal_utf8(std::string_view text, std::string& out, LiteralError& err);

// Content of a key or string literal of a recognised line (canonical escapes only):
// appends the characters between the quotes, unescaped, to out.
void append_canonical_content(std::string& out, std::string_view literal);

}  // namespace qz7::json

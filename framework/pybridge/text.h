// Latin-1 and UTF-8 text <-> bytes without per-character work.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace qz7::py {

namespace py = pybind11;

// A str whose characters are the bytes (Latin-1: one byte, one character).
py::str latin1_str(std::string_view bytes);

// The Latin-1 bytes of a str, viewed in place (valid while s lives). A character
// above U+00FF raises the interpreter's UnicodeEncodeError; a non-str a TypeError.
std::string_view latin1_view(py::handle s);

// A str from UTF-8 bytes; undecodable bytes become surrogate escapes.
py::str utf8_str(std::string_view bytes);

// str(obj) as UTF-8, undecodable file-name bytes kept as their surrogate escapes (the
// inverse of utf8_str), for printing.
std::string text_of(py::handle obj);

// A text of the readers (one character per byte) as the text its bytes spell in UTF-8,
// U+FFFD where they are not UTF-8; any other object as it is.
py::object shown_text(py::handle v);

// The names a column reference may take, as an error about an unknown column lists
// them: the repr of the list of names, each through shown_text, or "use integer
// indices" when names is None or empty.
std::string available_names(py::handle names);

// The last component of a path as os.path.basename gives it, through text_of.
std::string basename_text(py::handle path);

// "".join(parts): every part a str. Builds report lines from file names (surrogate
// escapes and all) without a round trip through UTF-8.
py::str concat(std::initializer_list<py::handle> parts);

// A str from strict UTF-8 bytes (the interpreter's UnicodeDecodeError otherwise).
py::str utf8_str_strict(std::string_view bytes);

// A str seen as bytes, in place when its characters are all below U+0100 (Latin-1),
// else through UTF-8 with lone surrogates kept: the double quote and every delimiter
// are whole characters, so splitting and quote tests on these bytes are exact.
class AnyText {
 public:
  // TypeError for a non-str.
  explicit AnyText(py::handle s, const char* what = "argument");
  std::string_view bytes() const { return view_; }
  bool latin1() const { return latin1_; }
  // A str of a piece of bytes() (same encoding).
  py::str str(std::string_view piece) const;

 private:
  py::object utf8_;  // keeps the UTF-8 copy alive
  std::string_view view_;
  bool latin1_ = true;
};

// Both texts in one encoding: Latin-1 views when both allow it, else UTF-8.
struct TextPair {
  TextPair(py::handle a, py::handle b);
  std::string_view a, b;
  bool latin1;
  py::str str(std::string_view piece) const;

 private:
  py::object ka_, kb_;
};

// The text's Latin-1 bytes for hashing: one "?" for each character above U+00FF
// (lone surrogates included). TypeError for a non-str.
std::string hash_bytes(py::handle s);

// The Latin-1 bytes of a str compared with cells into out; false when it holds a
// character above U+00FF (it then equals no cell). TypeError for a non-str.
bool latin1_bytes(py::handle s, std::string& out);

}  // namespace qz7::py

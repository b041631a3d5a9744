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

// The last component of a path as os.path.basename gives it, through text_of.
std::string basename_text(py::handle path);

// "".join(parts): every part a str. Builds report lines from file names (surrogate
// escapes and all) without a round trip through UTF-8.
py::str concat(std::initializer_list<py::handle> parts);

// A str from strict UTF-8 bytes (the interpreter's UnicodeDecodeError otherwise).
py::str utf8_str_strict(std::string_view bytes);

}  // namespace qz7::py

// What the S3-compatible services share on Python objects: texts in and out of the
// plain C++ layer, the verifier's headers and reason texts, and JSON replies of
// Python values written as json.dumps writes them by default.
//
// Link qz7_s3_api_py. Every function needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "services/s3_api/sigv4.h"

namespace qz7::s3::py {

namespace py = pybind11;

// The UTF-8 bytes of a str; a lone surrogate is written as "surrogatepass" writes it,
// so no text is refused. TypeError for anything but a str.
std::string utf8_of(py::handle text);

// The str of UTF-8 bytes as utf8_of writes them (surrogates passed back).
py::str str_of(std::string_view utf8);

// The str of UTF-8 bytes, each ill-formed subsequence U+FFFD.
py::str str_replacing(std::string_view utf8);

// The headers mapping of a request as the verifier takes it: mapping.items() of str
// names and values, each name as it is (callers pass lower-case names).
HeaderMap header_map(py::handle mapping);

// The interpreter's repr of a str: the quoted form of names in messages.
std::string quoted(py::handle text);

// The reason text of a verdict, with the header name quoted by the interpreter.
std::string verdict_reason(const Verdict& v);

// Appends v as json.dumps(v) writes it: dicts (str keys, in order), lists and tuples,
// str, int, float (repr; NaN, Infinity), True, False, None. Any other value goes
// through json.dumps itself (its TypeError propagates).
void append_json_value(std::string& out, py::handle v);

// The value json.loads gives of a request body (bytes-like or str), {} for an empty
// body; nullopt when the body is not JSON (json.loads' ValueError or RecursionError).
// Other errors propagate.
std::optional<py::object> json_of_body(py::handle body);

// Appends a str as a JSON string (ASCII, \u escapes).
void append_json_str(std::string& out, py::handle text);

}  // namespace qz7::s3::py

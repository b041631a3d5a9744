// The NDJSON codecs' side of the interpreter: canonical rendering of Python values,
// leaf contents, text conversion and error classes. Cold paths only; the codecs'
// hot paths work on bytes (canonical.h, shredder.h, tape_replay.h).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "codecs/json_common/canonical.h"

namespace qz7::json::py {

namespace py = pybind11;

// How a codec holds text as bytes: Latin-1 (one byte per character) or strict UTF-8.
enum class TextCodec { latin1, utf8 };

// The str of bytes held in codec (UTF-8 decoded strictly).
py::str decode_text(std::string_view bytes, TextCodec codec);
// The bytes of a str in codec; UnicodeEncodeError for a character the codec cannot
// hold (above U+00FF, or a surrogate in UTF-8); TypeError for a non-str.
std::string encode_text(py::handle s, TextCodec codec);

// json.dumps(v, separators=(",", ":"), ensure_ascii=False): the canonical compact
// text of a Python value. Mappings keep their order; str, int, float, bool or None
// keys; lists and tuples are arrays. Errors as json.dumps raises them: TypeError for
// what JSON cannot hold, ValueError for a circular reference or an integer beyond
// the interpreter's digit limit. Nests without the machine stack.
py::str cdump(py::handle v);

// The content of a leaf given its canonical text: json.loads of a text that starts
// with '"' (json.JSONDecodeError when it is not one literal), the text itself
// otherwise.
py::object leaf_content(py::handle text);

// A Python value as the events of its canonical text in codec's bytes, for shredding
// a value that did not come from a line. Dicts are objects and lists arrays, with
// str keys (TypeError otherwise); everything else is one leaf whose text is cdump's.
struct FlatValue {
  std::string text;
  std::vector<Event> events;
};
void flatten_value(py::handle v, TextCodec codec, FlatValue& out);

// Registers, for the calling module, the translation of JsonDecodeError to
// json.JSONDecodeError and of Latin1EncodeError to UnicodeEncodeError.
void install_json_error_translators();

// Raises the interpreter's UnicodeDecodeError for bytes that are not strict UTF-8.
[[noreturn]] void raise_utf8_error(std::string_view data);

}  // namespace qz7::json::py

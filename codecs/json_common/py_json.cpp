/*
 * Turns Python values into canonical JSON bytes and back into text, and turns C++ decoding errors
 * into Python exceptions. Renderer does the writing: cdump runs it once over a whole value, while
 * flatten_value walks dicts and lists itself and uses it only for keys and leaves, recording where
 * each piece lands in the text. Both walks keep an explicit stack plus a set of the containers now
 * open, so deep nesting uses heap memory and a cycle is detected. All functions here need the GIL.
 */
#include "py_json.h"

#include <limits>
#include <unordered_set>

#include "codecs/json_common/json_errors.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/utf8.h"

namespace qz7::json::py {
namespace {

enum class Out { cdump, latin1, utf8 };

// Lets the interpreter's codec raise its own UnicodeEncodeError for s.
[[noreturn]] void raise_encode_error(PyObject* s, Out mode) {
  PyObject* b = mode == Out::latin1 ? PyUnicode_AsLatin1String(s) : PyUnicode_AsUTF8String(s);
  if (!b) throw py::error_already_set();
  Py_DECREF(b);
  // Reached only if the codec accepts s after all; throwing keeps the promise not to return.
  throw std::logic_error("string expected to be unencodable");
}

// Canonical rendering of Python values into bytes: UTF-8 that keeps lone surrogates
// (cdump, read back with "surrogatepass"), or the strict bytes of a codec.
class Renderer {
 public:
  // Holds a reference to out and appends after whatever is there, which lets flatten_value gather
  // many pieces in one string.
  Renderer(std::string& out, Out mode) : out_(out), mode_(mode) {}

  // Appends the canonical literal of the str s.
  void string(PyObject* s) {
    if (PyUnicode_READY(s) != 0) throw py::error_already_set();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    out_.push_back('"');
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 c = PyUnicode_READ(kind, data, i);
      if (c >= 0x20 && c != '"' && c != '\\') {
        if (mode_ == Out::latin1) {
          // The whole string goes to the codec, so the Python error shows the real text and
          // position. Characters before the bad one are already in out_, so the output is unusable
          // after a throw.
          if (c > 0xFF) raise_encode_error(s, mode_);
          out_.push_back(static_cast<char>(c));
        } else {
          // Only the strict mode refuses surrogates; cdump mode writes U+D800 as the three bytes
          // ED A0 80.
          if (mode_ == Out::utf8 && c >= 0xD800 && c <= 0xDFFF) raise_encode_error(s, mode_);
          append_utf8(out_, c);
        }
        continue;
      }
      const char32_t one = c;
      std::string esc;
      append_string_literal_utf8(esc, &one, 1);
      // A newline comes back as four bytes, quote, backslash, n, quote, and the middle two are
      // kept.
      out_.append(esc, 1, esc.size() - 2);  // the escape without its quotes
    }
    out_.push_back('"');
  }

  // Appends the canonical text of v.
  void value(PyObject* v) {
    // flatten_value reuses one Renderer for all its leaves, so each call starts with empty
    // bookkeeping.
    stack_.clear();
    open_.clear();
    if (!start(v)) return;
    while (!stack_.empty()) {
      // This reference dies when start pushes a frame and the vector grows, so f is not used after
      // start(next).
      Frame& f = stack_.back();
      PyObject* next = nullptr;
      if (f.dict) {
        PyObject* k = nullptr;
        if (PyDict_Next(f.obj, &f.pos, &k, &next)) {
          // The position PyDict_Next keeps is an opaque cursor, not a count, so pos_count tells
          // whether a comma is due. For lists, pos itself serves.
          if (f.pos_count++) out_.push_back(',');
          key(k);
          out_.push_back(':');
        } else {
          next = nullptr;
        }
      } else if (f.pos < PySequence_Fast_GET_SIZE(f.obj)) {
        if (f.pos) out_.push_back(',');
        next = PySequence_Fast_GET_ITEM(f.obj, f.pos);
        ++f.pos;
      }
      if (next) {
        start(next);
        continue;
      }
      out_.push_back(f.dict ? '}' : ']');
      // Only containers still being written count as open. A list that appears twice side by side
      // is therefore written twice, while one nested in itself is an error.
      open_.erase(f.obj);
      stack_.pop_back();
    }
  }

 private:
  struct Frame {
    // A borrowed reference: the frame does not keep the container alive.
    PyObject* obj;
    Py_ssize_t pos;
    Py_ssize_t pos_count;
    bool dict;
  };

  void repr_of(PyObject* v, reprfunc repr) {
    PyObject* s = repr(v);
    if (!s) throw py::error_already_set();
    // Owns the new string, so it is released on every way out, including the throw below.
    py::object hold = py::reinterpret_steal<py::object>(s);
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(s, &n);
    if (!u) throw py::error_already_set();
    out_.append(u, static_cast<size_t>(n));
  }

  // JSON keys must be strings, so other allowed keys are written as quoted text: 1 becomes "1" and
  // None becomes "null". A dict holding both 1 and "1" thus yields the same key text twice.
  void key(PyObject* k) {
    if (PyUnicode_Check(k)) {
      string(k);
      return;
    }
    out_.push_back('"');
    if (PyFloat_Check(k)) {
      append_float_repr(out_, PyFloat_AS_DOUBLE(k));
    } else if (k == Py_True || k == Py_False || k == Py_None) {
      out_.append(k == Py_True ? "true" : k == Py_False ? "false" : "null");
    } else if (PyLong_Check(k)) {
      repr_of(k, PyLong_Type.tp_repr);
    } else {
      PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s", Py_TYPE(k)->tp_name);
      throw py::error_already_set();
    }
    out_.push_back('"');
  }

  // Writes a scalar, or opens a container and returns true.
  bool start(PyObject* v) {
    if (v == Py_None) {
      out_.append("null");
    } else if (v == Py_True) {
      out_.append("true");
    } else if (v == Py_False) {
      out_.append("false");
    } else if (PyUnicode_Check(v)) {
      string(v);
    } else if (PyLong_Check(v)) {
      // Calls int's own repr instead of the object's, so an int subclass with a custom repr, such
      // as an enum member, still prints as digits.
      repr_of(v, PyLong_Type.tp_repr);
    } else if (PyFloat_Check(v)) {
      append_float_repr(out_, PyFloat_AS_DOUBLE(v));
    } else if (PyList_Check(v) || PyTuple_Check(v) || PyDict_Check(v)) {
      if (!open_.insert(v).second) throw ValueError("Circular reference detected");
      const bool dict = PyDict_Check(v);
      out_.push_back(dict ? '{' : '[');
      stack_.push_back({v, 0, 0, dict});
      return true;
    } else {
      PyErr_Format(PyExc_TypeError, "Object of type %.100s is not JSON serializable", Py_TYPE(v)->tp_name);
      throw py::error_already_set();
    }
    return false;
  }

  std::string& out_;
  Out mode_;
  std::vector<Frame> stack_;
  std::unordered_set<PyObject*> open_;
};

Out out_mode(TextCodec codec) { return codec == TextCodec::latin1 ? Out::latin1 : Out::utf8; }

}  // namespace

py::str decode_text(std::string_view bytes, TextCodec codec) {
  return codec == TextCodec::latin1 ? qz7::py::latin1_str(bytes) : qz7::py::utf8_str_strict(bytes);
}

std::string encode_text(py::handle s, TextCodec codec) {
  if (!PyUnicode_Check(s.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(s.ptr())->tp_name);
    throw py::error_already_set();
  }
  PyObject* b = codec == TextCodec::latin1 ? PyUnicode_AsLatin1String(s.ptr()) : PyUnicode_AsUTF8String(s.ptr());
  if (!b) throw py::error_already_set();
  py::object hold = py::reinterpret_steal<py::object>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

py::str cdump(py::handle v) {
  std::string out;
  Renderer(out, Out::cdump).value(v.ptr());
  PyObject* s = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::object leaf_content(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(text.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (PyUnicode_READY(text.ptr()) != 0) throw py::error_already_set();
  // A number, a container's text or an empty string is returned as the same object, unparsed.
  if (PyUnicode_GET_LENGTH(text.ptr()) == 0 || PyUnicode_READ_CHAR(text.ptr(), 0) != '"')
    return py::reinterpret_borrow<py::object>(text);
  // The reader below takes one byte per character, which only strings in 1-byte storage offer;
  // wider ones go through json.loads.
  if (PyUnicode_KIND(text.ptr()) != PyUnicode_1BYTE_KIND)
    return py::module_::import("json").attr("loads")(text);
  const std::string_view bytes(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                               static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
  std::u32string chars;
  LiteralError err;
  if (!read_string_literal(bytes, chars, err)) throw JsonDecodeError(err.msg, bytes, err.pos);
  PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), static_cast<Py_ssize_t>(chars.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// Keys and leaves are stored back to back without punctuation, and the events carry the structure.
// For {"a":[1]} the text is "a"1, with the quotes kept, and the events are an object of count 1, a
// key at 0 with length 3, an array of count 1, and a scalar at 3 with length 1.
void flatten_value(py::handle v, TextCodec codec, FlatValue& out) {
  out.text.clear();
  out.events.clear();
  const Out mode = out_mode(codec);
  Renderer leaf(out.text, mode);
  struct Frame {
    PyObject* obj;
    Py_ssize_t pos;
    bool dict;
  };
  std::vector<Frame> stack;
  std::unordered_set<PyObject*> open;
  auto pos32 = [&]() {
    // Event offsets are 32 bits wide; without this check a larger text would wrap them silently.
    if (out.text.size() > std::numeric_limits<uint32_t>::max()) throw ValueError("value too large to shred");
    return static_cast<uint32_t>(out.text.size());
  };
  auto start = [&](PyObject* x) {
    const uint32_t pos = pos32();
    if (PyDict_Check(x) || PyList_Check(x)) {
      if (!open.insert(x).second) throw ValueError("Circular reference detected");
      const bool dict = PyDict_Check(x);
      const Py_ssize_t n = dict ? PyDict_GET_SIZE(x) : PyList_GET_SIZE(x);
      out.events.push_back({dict ? Event::kObject : Event::kArray, false, pos, 0, static_cast<uint32_t>(n)});
      stack.push_back({x, 0, dict});
      return;
    }
    // A tuple also lands here and becomes one scalar leaf, so (1, 2) is stored as the text [1,2].
    leaf.value(x);
    const bool str = PyUnicode_Check(x);
    out.events.push_back({str ? Event::kString : Event::kScalar, false, pos, pos32() - pos, 0});
  };
  start(v.ptr());
  while (!stack.empty()) {
    Frame& f = stack.back();
    PyObject* next = nullptr;
    if (f.dict) {
      PyObject* k = nullptr;
      if (PyDict_Next(f.obj, &f.pos, &k, &next)) {
        if (!PyUnicode_Check(k)) {
          PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(k)->tp_name);
          throw py::error_already_set();
        }
        const uint32_t pos = pos32();
        leaf.string(k);
        out.events.push_back({Event::kKey, false, pos, pos32() - pos, 0});
      }
    } else if (f.pos < PyList_GET_SIZE(f.obj)) {
      next = PyList_GET_ITEM(f.obj, f.pos);
      ++f.pos;
    }
    if (next) {
      start(next);
      continue;
    }
    open.erase(f.obj);
    stack.pop_back();
  }
}

void install_json_error_translators() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      // An exception of another type leaves this lambda and passes on to the next translator.
      if (p) std::rethrow_exception(p);
    } catch (const JsonDecodeError& e) {
      py::object cls = py::module_::import("json").attr("JSONDecodeError");
      // The document is one byte per character, so the byte position is also the character index
      // Python expects.
      py::object exc = cls(py::str(e.what()), qz7::py::latin1_str(e.doc), e.pos);
      PyErr_SetObject(cls.ptr(), exc.ptr());
    } catch (const Latin1EncodeError& e) {
      const Py_UCS4 ch = static_cast<Py_UCS4>(e.ch);
      PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, &ch, 1);
      if (!s) return;
      py::object text = py::reinterpret_steal<py::object>(s);
      // The error carries just the offending character, hence the range 0 to 1 instead of a place
      // in the full text.
      py::object exc = py::reinterpret_borrow<py::object>(PyExc_UnicodeEncodeError)(
          "latin-1", text, 0, 1, "ordinal not in range(256)");
      PyErr_SetObject(PyExc_UnicodeEncodeError, exc.ptr());
    }
  });
}

[[noreturn]] void raise_utf8_error(std::string_view data) {
  PyObject* s = PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), nullptr);
  if (!s) throw py::error_already_set();
  Py_DECREF(s);
  throw std::logic_error("bytes expected to be invalid UTF-8");
}

}  // namespace qz7::json::py

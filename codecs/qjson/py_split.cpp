/*
 * Runs the splitter's value scanner and bracket matcher directly on Python strings, without
 * encoding them first. with_chars selects the stored character width and calls a generic lambda,
 * so each function is written once for all three widths. Offsets therefore count characters, not
 * bytes, and can index the same str in Python.
 */
#include "codecs/qjson/py_split.h"

#include <cstdint>

#include "codecs/qjson/splitter.h"
#include "framework/pybridge/ints.h"
#include "framework/support/errors.h"

namespace qz7::qjson::py {
namespace {

[[noreturn]] void not_str(py::handle s) {
  PyErr_Format(PyExc_TypeError, "expected str, not %.200s", Py_TYPE(s.ptr())->tp_name);
  throw py::error_already_set();
}

// Calls fn(data, n) with the characters of a str in their stored width.
template <typename Fn>
auto with_chars(py::handle s, Fn&& fn) {
  // Checked first, because the PyUnicode macros below require a real str.
  if (!PyUnicode_Check(s.ptr())) not_str(s);
  const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s.ptr()));
  const void* data = PyUnicode_DATA(s.ptr());
  switch (PyUnicode_KIND(s.ptr())) {
    case PyUnicode_1BYTE_KIND:
      return fn(static_cast<const Py_UCS1*>(data), n);
    case PyUnicode_2BYTE_KIND:
      return fn(static_cast<const Py_UCS2*>(data), n);
    default:
      return fn(static_cast<const Py_UCS4*>(data), n);
  }
}

py::str substring(py::handle s, size_t a, size_t b) {
  PyObject* r = PyUnicode_Substring(s.ptr(), static_cast<Py_ssize_t>(a), static_cast<Py_ssize_t>(b));
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

py::list scan_value_spans(py::handle s) {
  py::list spans;
  with_chars(s, [&](const auto* chars, size_t n) {
    for_each_value_span(chars, n, [&](size_t a, size_t b) { spans.append(py::make_tuple(a, b)); });
  });
  return spans;
}

// For {"a":1} the only span is 5 to 6, which gives the segments {"a": and } around the value 1.
py::tuple split_line(py::handle s) {
  py::list segments, values;
  with_chars(s, [&](const auto* chars, size_t n) {
    size_t prev = 0;
    for_each_value_span(chars, n, [&](size_t a, size_t b) {
      // A span may end past the line; cutting it keeps prev within n for the next segment.
      if (b > n) b = n;
      segments.append(substring(s, prev, a));
      values.append(substring(s, a, b));
      prev = b;
    });
    // Added even when empty, so there is always one segment more than values.
    segments.append(substring(s, prev, n));
  });
  return py::make_tuple(segments, values);
}

// _balanced_end with the interpreter's indexing: a negative start counts from the end
// (the scan then runs over the tail and on from 0), one before -len is IndexError.
py::int_ balanced_end_py(py::handle s, py::handle start) {
  const int64_t i0 = qz7::py::clamp_int(start);
  return with_chars(s, [&](const auto* chars, size_t len) {
    const int64_t n = static_cast<int64_t>(len);
    // Only a negative start needs the loop below; others are capped at n.
    if (i0 >= 0) return py::int_(balanced_end(chars, len, static_cast<size_t>(i0 < n ? i0 : n)));
    auto at = [&](int64_t k) {
      const int64_t j = k < 0 ? k + n : k;
      if (j < 0) throw IndexError("string index out of range");
      return static_cast<uint32_t>(chars[j]);
    };
    // i keeps its sign: for a[] and start -2, the bracket closes at -1 and the result is 0.
    int64_t i = i0, depth = 0;
    while (i < n) {
      const uint32_t ch = at(i);
      if (ch == '"') {
        ++i;
        while (i < n) {
          const uint32_t c = at(i);
          if (c == '\\') {
            // Steps over the escaped character, so \" does not end the string.
            i += 2;
          } else if (c == '"') {
            break;
          } else {
            ++i;
          }
        }
        ++i;
        continue;
      }
      // Both bracket kinds share one depth, so [} counts as closed.
      if (ch == '[' || ch == '{') {
        ++depth;
      } else if ((ch == ']' || ch == '}') && --depth == 0) {
        return py::int_(i + 1);
      }
      ++i;
    }
    return py::int_(n);
  });
}

}  // namespace

void bind_split_functions(py::module_& m) {
  // Follows the same rule as trailing_key, so the two must change together.
  m.attr("_KEY_RE") = py::module_::import("re").attr("compile")(R"re("((?:[^"\\]|\\.)*)"\s*:\s*$)re");
  m.def("split_line", &split_line, py::arg("s"),
        "(segments, values) of one line: segments[0] + values[0] + ... + segments[-1] == s.");
  m.def("scan_value_spans", &scan_value_spans, py::arg("s"), "The (start, end) spans of the values of one line.");
  m.def("_balanced_end", &balanced_end_py, py::arg("s"), py::arg("i"),
        "The offset past the bracket closing the one at i, or len(s).");
}

}  // namespace qz7::qjson::py

// parse_byte_range and RangeNotSatisfiable for Python callers.
#include <optional>
#include <string_view>

#include "coldtier/iceberg/py_iceberg.h"
#include "framework/http/byte_range.h"
#include "framework/pybridge/ints.h"
#include "framework/support/errors.h"

namespace qz7::py::iceberg {

namespace {

constexpr const char* kRangeDoc = "The range is syntactically valid but lies outside the entity (HTTP 416).";

}  // namespace

// Creates the Python exception class, then the translator that raises it, then the parser whose
// C++ http::RangeNotSatisfiable reaches Python through that translator.
void bind_byte_range(py::module_& m) {
  PyObject* cls = PyErr_NewExceptionWithDoc("iceberg_front.RangeNotSatisfiable", kRangeDoc, PyExc_Exception, nullptr);
  if (!cls) throw py::error_already_set();
  // PyErr_NewExceptionWithDoc returns a new reference, so it is stolen here; borrowing it would
  // leak one count.
  py::object range_error = py::reinterpret_steal<py::object>(cls);
  m.attr("RangeNotSatisfiable") = range_error;
  // Raised without a message, as the services rely on its kind alone.
  py::register_local_exception_translator([](std::exception_ptr p) {
    // Only RangeNotSatisfiable is caught: any other exception leaves the lambda again, which is
    // how pybind11 passes it on to the next translator.
    try {
      if (p) std::rethrow_exception(p);
    } catch (const http::RangeNotSatisfiable&) {
      // pybind11 takes a translator as a plain function pointer, so the lambda cannot capture
      // range_error and looks the class up on the module at each raise.
      py::object c = py::module_::import("iceberg_front").attr("RangeNotSatisfiable");
      PyErr_SetNone(c.ptr());
    }
  });

  m.def(
      "parse_byte_range",
      [](py::handle rng, py::handle total) -> py::object {
        std::optional<std::string_view> value;
        // Declared outside the if because value only points into these bytes, which must live
        // until the parse below is done.
        py::bytes raw;
        if (!rng.is_none()) {
          if (!PyUnicode_Check(rng.ptr())) throw TypeError("a Range value must be str or None");
          // Lone surrogates stay characters that are neither digits nor blanks.
          PyObject* b = PyUnicode_AsEncodedString(rng.ptr(), "utf-8", "surrogatepass");
          if (!b) throw py::error_already_set();
          raw = py::reinterpret_steal<py::bytes>(b);
          value = std::string_view(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
        }
        const int64_t size = clamp_int(total);
        // Checked before the parse, so a negative total is reported even when the range is
        // malformed too.
        if (size < 0) throw ValueError("total must be >= 0");
        const auto r = http::parse_byte_range(value, size);
        if (!r) return py::none();
        // Both ends are inclusive: (0, 99) stands for 100 bytes.
        return py::make_tuple(r->start, r->end);
      },
      py::arg("rng"), py::arg("total"),
      "The inclusive (start, end) that a Range header value selects in an entity of total bytes, or None to "
      "serve it whole; ValueError for a malformed value, RangeNotSatisfiable for one outside the entity.");
}

}  // namespace qz7::py::iceberg

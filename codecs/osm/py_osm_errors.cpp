/*
 * Registers one translator that turns three C++ exception types into Python exceptions; any other
 * exception leaves the lambda again, and pybind11 passes it to the next translator.
 */
#include "py_osm_errors.h"

#include <pybind11/pybind11.h>

#include "framework/pybridge/ints.h"
#include "osm_errors.h"

namespace qz7::osm::py {

namespace py = pybind11;

void install_osm_error_translators() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const OverflowError& e) {
      PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const MemberTypeError& e) {
      py::object code = qz7::py::int_from_u128(e.code);
      PyErr_SetObject(PyExc_KeyError, code.ptr());
    } catch (const Utf8Error& e) {
      // Decoding the bytes again makes the interpreter set a UnicodeDecodeError with the failing
      // position and reason.
      PyObject* s = PyUnicode_DecodeUTF8(e.bytes.data(), static_cast<Py_ssize_t>(e.bytes.size()), "strict");
      if (s) {  // cannot happen: the bytes failed the same check
        Py_DECREF(s);
        PyErr_SetString(PyExc_ValueError, "invalid UTF-8");
      }
    }
  });
}

}  // namespace qz7::osm::py

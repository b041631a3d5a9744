#include "module.h"

#include <pybind11/detail/exception_translation.h>

#include "framework/support/errors.h"

namespace qz7::py {

namespace py = pybind11;

int exec_module(PyObject* module, void (*init)(py::module_&)) noexcept {
  try {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
      init(m);
      py::detail::cache_completed_module(m);
    }
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const qz7::Error&) {
    // An error of the support library: translated as the module translates it.
    py::detail::try_translate_exceptions();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "initialization failed");
  }
  return -1;
}

}  // namespace qz7::py

// Module initialisation that keeps the kind of a load error.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

// The exec step of a module's multi-phase initialisation: runs init on the module
// once per interpreter, as pybind11's own exec step does. An error raised while the
// module loads reaches the importer as the error it is (a ValueError from a setting
// read at load stays a ValueError; an error of the support library is translated as
// the module's bound functions translate it) instead of becoming ImportError
// "initialization failed" with the error as its cause. Any other C++ exception is an
// ImportError with its message, as pybind11 gives it. Returns 0, or -1 with the
// error set.
int exec_module(PyObject* module, void (*init)(pybind11::module_&)) noexcept;

}  // namespace qz7::py

// Defines module `name`, as PYBIND11_MODULE does, with the exec step above.
#define QZ7_MODULE(name, variable)                                                   \
  PYBIND11_MODULE_PYINIT(name)                                                       \
  static void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_&);           \
  int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                         \
    return ::qz7::py::exec_module(pm, &PYBIND11_CONCAT(pybind11_init_, name));       \
  }                                                                                  \
  void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_ & variable)

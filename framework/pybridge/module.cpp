#include "module.h"

#include <pybind11/detail/exception_translation.h>

#include "framework/pybridge/errors.h"
#include "framework/support/errors.h"
#include "framework/support/interrupt.h"
#include "framework/support/progress.h"
#include "framework/support/threads.h"

namespace qz7::py {

namespace py = pybind11;

int exec_module(PyObject* module, void (*init)(py::module_&)) noexcept {
  try {
    py::detail::ensure_internals();
    // The threads' current parts of progress are those of the first module loaded, so
    // that work in one module (a codec's encode) reports where another (compress) asks.
    constexpr const char* kProgressParts = "qz7.progress.current_parts";
    if (const void* shared = py::get_shared_data(kProgressParts)) {
      progress::use_current_parts(shared);
    } else {
      py::set_shared_data(kProgressParts, const_cast<void*>(progress::current_parts()));
    }
    // So are the threads' scopes of work called off (CancelScope): a service calls off
    // the work of another module that it runs on its thread.
    constexpr const char* kCancelScopes = "qz7.cancel.thread_scopes";
    if (const void* shared = py::get_shared_data(kCancelScopes)) {
      use_thread_cancel(shared);
    } else {
      py::set_shared_data(kCancelScopes, const_cast<void*>(thread_cancel()));
    }
    // So are the threads' limits (ThreadLimit): a migration keeps the compression it
    // runs on a thread to that thread.
    constexpr const char* kThreadLimits = "qz7.threads.thread_limits";
    if (const void* shared = py::get_shared_data(kThreadLimits)) {
      use_thread_limits(shared);
    } else {
      py::set_shared_data(kThreadLimits, const_cast<void*>(thread_limits()));
    }
    // Long loops of this module's C++ (an xz compression) act on Ctrl-C and SIGTERM.
    set_interrupt_check(&check_signals_without_gil);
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

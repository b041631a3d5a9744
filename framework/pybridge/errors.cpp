/*
 * Carries failures between C++ and the interpreter and brings a command to a stop on a signal. One
 * translator turns C++ exceptions into Python ones, some with a reason kept in __notes__, and the
 * predicates sort errors of either side into shortage of memory or of other resources. The stop
 * runs through two atomics: stop_on_signal records a status and raises it, and check_signals, when
 * next reached, takes the recorded status and raises it once more. Nothing but arm_stop clears the
 * stopping flag, so it has to run before each further command.
 */
#include "errors.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "framework/support/errors.h"
#include "framework/support/interrupt.h"

namespace qz7::py {

py::object exception_class(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

py::str error_kind_text(const py::error_already_set& e) {
  py::handle kind(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr())));
  return py::str("").attr("join")(py::make_tuple(py::str(kind.attr("__name__")), py::str(": "), py::str(e.value())));
}

[[noreturn]] void raise_exit(int status) {
  py::int_ code(status);
  PyErr_SetObject(PyExc_SystemExit, code.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_lzma_error(const char* msg) {
  py::object cls = exception_class("_lzma", "LZMAError");
  PyErr_SetString(cls.ptr(), msg);
  throw py::error_already_set();
}

void add_reason(py::handle exc, const std::string& reason) {
  // A missing __notes__, or one that is no list, is replaced by a new list; otherwise the reason
  // goes behind the notes already there.
  py::object notes = py::getattr(exc, "__notes__", py::none());
  if (!PyList_Check(notes.ptr())) {
    notes = py::list();
    py::setattr(exc, "__notes__", notes);
  }
  notes.cast<py::list>().append(py::str(reason));
}

void add_reason_to_pending(const std::string& reason) {
  PyObject *type, *value, *trace;
  // Fetching clears the error indicator, so the Python calls in add_reason run without a pending
  // error; normalizing turns value into an instance that can hold the attribute.
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (value) {
    try {
      add_reason(value, reason);
    } catch (py::error_already_set&) {
      // The error stays as it was, without its reason.
    }
  }
  PyErr_Restore(type, value, trace);
}

std::optional<std::string> reason_of(py::handle exc) {
  py::object notes = py::getattr(exc, "__notes__", py::none());
  if (!PyList_Check(notes.ptr()) || PyList_GET_SIZE(notes.ptr()) == 0) return std::nullopt;
  PyObject* first = PyList_GET_ITEM(notes.ptr(), 0);
  if (!PyUnicode_Check(first)) return std::nullopt;
  return py::str(first).cast<std::string>();
}

namespace {

// Zero means that no stop is waiting, so only a nonzero status can be raised again.
std::atomic<int> pending_stop{0};
std::atomic<bool> stopping{false};

}  // namespace

void arm_stop() {
  pending_stop.store(0);
  stopping.store(false);
}

void forget_interrupt() {
  int status = INTERRUPT_STATUS;
  // Only a waiting 130 is swapped for 0; the status of another signal stays and is still raised.
  // The local is not const because a failed exchange writes the value it found into it.
  pending_stop.compare_exchange_strong(status, 0);
}

namespace {

[[noreturn]] void raise_stop(int status) {
  if (status != INTERRUPT_STATUS) raise_exit(status);
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw py::error_already_set();
}

}  // namespace

void stop_on_signal(int status) {
  // The exchange returns the earlier value, so one caller gets past this line until arm_stop
  // resets the flag.
  if (stopping.exchange(true)) return;
  // Stored before the raise, because nothing after it in this function runs.
  pending_stop.store(status);
  raise_stop(status);
}

void check_signals() {
  if (cancel_requested()) throw Cancelled();
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  // A handler that called stop_on_signal(130) makes the line above throw and leaves 130 here; the
  // next call that gets this far takes the 130 and raises KeyboardInterrupt again. The exchange
  // puts 0 back, so the repeat happens once.
  if (const int status = pending_stop.exchange(0)) raise_stop(status);
}

void check_signals_without_gil() {
  // Tested ahead of the thread and time checks, so that work called off is noticed at each call.
  if (cancel_requested()) throw Cancelled();
  // The main thread of a process is the one whose thread id is the process id.
  static thread_local const bool main_thread = ::gettid() == ::getpid();
  if (!main_thread) return;
  using Clock = std::chrono::steady_clock;
  static thread_local Clock::time_point next{};
  const Clock::time_point now = Clock::now();
  if (now < next && !interrupt_check_forced()) return;
  // Set before the GIL is requested, so the time spent waiting for it counts: a call at 100 ms
  // sets 120, one at 119 returns unless a check is forced, and one at 120 asks for the GIL again.
  next = now + std::chrono::milliseconds(20);
  py::gil_scoped_acquire gil;
  check_signals();
}

namespace {

// pybind11 reports a failed allocation of these objects as a runtime error.
bool is_allocation_failure(const std::runtime_error& e) {
  const std::string_view what = e.what();
  return what == "Could not allocate bytes object!" || what == "Could not allocate bytearray object!";
}

bool is_resource_exhaustion(const std::system_error& e) {
  return e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory;
}

bool message_says(PyObject* value, std::string_view words, bool at_start) {
  PyObject* text = PyObject_Str(value);
  if (!text) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  bool says = false;
  if (!utf8) {
    PyErr_Clear();
  } else {
    const std::string_view message(utf8, static_cast<size_t>(size));
    says = at_start ? message.substr(0, words.size()) == words : message.find(words) != std::string_view::npos;
  }
  Py_DECREF(text);
  return says;
}

void set_os_error(const SysError& e) {
  py::object name = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(e.filename.data(), static_cast<Py_ssize_t>(e.filename.size())));
  if (!name) throw py::error_already_set();
  // OSError(errno, strerror, filename) picks the subclass from errno.
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(e.err, std::strerror(e.err), name);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

}  // namespace

bool is_memory_failure(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return true;
  // std::system_error derives from std::runtime_error, so its code decides here before the text
  // test below sees it.
  if (const auto* s = dynamic_cast<const std::system_error*>(&e)) return is_resource_exhaustion(*s);
  const auto* r = dynamic_cast<const std::runtime_error*>(&e);
  return r && is_allocation_failure(*r);
}

bool is_memory_failure(const py::error_already_set& e) {
  if (e.matches(PyExc_MemoryError)) return true;
  // The loader could not map a module's segments (mmap refused them).
  if (e.matches(PyExc_ImportError)) return message_says(e.value().ptr(), "failed to map segment", false);
  return message_says(e.value().ptr(), "not enough memory ", true);
}

namespace {
// A decoder's error that says memory ran out while it decoded ("corrupt qcolumnar block
// (MemoryError)").
constexpr std::string_view DECODE_OUT_OF_MEMORY = "(MemoryError)";
}  // namespace

bool is_resource_failure(const std::exception& e) {
  if (is_memory_failure(e) || std::string_view(e.what()).ends_with(DECODE_OUT_OF_MEMORY)) return true;
  if (const auto* s = dynamic_cast<const SysError*>(&e)) return s->err == EMFILE || s->err == ENFILE;
  if (const auto* s = dynamic_cast<const std::system_error*>(&e))
    return s->code() == std::errc::too_many_files_open || s->code() == std::errc::too_many_files_open_in_system;
  return false;
}

bool is_resource_failure(const py::error_already_set& e) {
  if (is_memory_failure(e)) return true;
  if (e.matches(PyExc_ValueError) && message_says(e.value().ptr(), DECODE_OUT_OF_MEMORY, false)) return true;
  if (e.matches(PyExc_OSError)) {
    const py::object err = py::getattr(e.value(), "errno", py::none());
    if (!PyLong_Check(err.ptr())) return false;
    const long n = PyLong_AsLong(err.ptr());
    // An errno too large for a long gives -1, which equals none of the three codes, so the answer
    // is false once the error is cleared.
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    return n == EMFILE || n == ENFILE || n == ENOMEM;
  }
  // threading.Thread.start() when the system refuses the thread.
  return e.matches(PyExc_RuntimeError) && message_says(e.value().ptr(), "can't start new thread", true);
}

void install_error_translators() {
  // The first matching handler wins, so a derived class has to stand before its base, as
  // std::system_error does before std::runtime_error. An exception thrown again here goes on to
  // pybind11's next translator.
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const MissingStream& e) {
      py::str key(e.what());
      PyErr_SetObject(PyExc_KeyError, key.ptr());
      // The KeyError must already be pending, since the note is attached to it; repr supplies the
      // quotes round the name.
      add_reason_to_pending("damaged archive: no stream " + std::string(py::repr(key)));
    } catch (const KeyError& e) {
      py::str key(e.what());
      PyErr_SetObject(PyExc_KeyError, key.ptr());
    } catch (const ReasonedValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
      add_reason_to_pending(e.reason);
    } catch (const ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const IndexError& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const LzmaError& e) {
      py::object cls = exception_class("_lzma", "LZMAError");
      PyErr_SetString(cls.ptr(), e.what());
    } catch (const OutputLimitError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const SysError& e) {
      set_os_error(e);
    } catch (const std::system_error& e) {
      // A thread that could not be made, or memory the system refused.
      if (!is_resource_exhaustion(e)) throw;
      PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::runtime_error& e) {
      if (!is_allocation_failure(e)) throw;
      PyErr_NoMemory();
    }
  });
}

}  // namespace qz7::py

// Translation of the support library's C++ errors to Python exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace qz7::py {

namespace py = pybind11;

// Registers, for module m only, the translation of qz7::ValueError, KeyError,
// IndexError, TypeError (to the built-in classes), MissingStream (to KeyError(name)
// with the reason "damaged archive: no stream '<name>'"), LzmaError (to
// lzma.LZMAError), OutputLimitError (to ValueError) and SysError (to the OSError
// subclass its errno selects, with errno, message and file name), and of pybind11's
// failure to allocate a bytes or bytearray object (a RuntimeError of its own) and a
// std::system_error of EAGAIN or ENOMEM (a thread the system could not start, memory it
// refused) to MemoryError.
void install_error_translators();

// Whether an error is the process running short of memory: std::bad_alloc, pybind11's
// failure to allocate a bytes or bytearray object, a std::system_error of EAGAIN or
// ENOMEM (a thread the system could not start, memory it refused); of the
// interpreter's errors a MemoryError, a module that could not be mapped into memory,
// and an error whose message says there was not enough memory (a compression refused
// before it starts, framework/support/memory.h: not_enough_memory_text).
bool is_memory_failure(const std::exception& e);
bool is_memory_failure(const py::error_already_set& e);

// Whether an error is the process lacking a resource of its own for the work: memory or
// a thread (is_memory_failure, or a decoder's error that says memory ran out: "...
// (MemoryError)"), a thread the interpreter could not start, or a file descriptor
// (EMFILE, ENFILE: a SysError, a std::system_error or an OSError). A
// service answers such a failure as its own (busy now: ask again), never as the
// client's.
bool is_resource_failure(const std::exception& e);
bool is_resource_failure(const py::error_already_set& e);

// The reason of an error in the user's terms ("damaged archive: no stream 'meta'"),
// which a command line shows in place of the error's own text, while its class,
// arguments and message stay those of the library call: kept with the exception as a
// note (__notes__), the first note being the reason.
void add_reason(py::handle exc, const std::string& reason);
// add_reason on the pending Python error. REQUIRES: the GIL and a pending error.
void add_reason_to_pending(const std::string& reason);
// The reason of an exception, when it carries one.
std::optional<std::string> reason_of(py::handle exc);

// Runs the interpreter's pending signal handlers; what a handler raises
// (KeyboardInterrupt for Ctrl-C, or the exception of a handler the caller installed)
// is thrown as py::error_already_set. Work of the calling thread that was called off
// (CancelScope, framework/support/interrupt.h) throws Cancelled first. REQUIRES: the
// GIL. Long work calls it between its steps, so an interrupt stops it within one step.
void check_signals();

// The body of a handler of a signal that ends a command (Ctrl-C, SIGTERM, SIGHUP):
// raises SystemExit(status) once, or for Ctrl-C (status INTERRUPT_STATUS)
// KeyboardInterrupt, which the start script ends with one line and that status. A
// second signal while the first one's stop unwinds is ignored, so that no clean-up step
// is cut short; and should the stop be lost (raised inside a finalizer, which cannot
// propagate it, or caught by a step that took it for its own failure), the next
// check_signals() raises it again. arm_stop() readies it for a new command;
// forget_interrupt() drops a Ctrl-C not raised again, once its command has ended (a
// program that catches the KeyboardInterrupt goes on).
inline constexpr int INTERRUPT_STATUS = 130;
void stop_on_signal(int status);
void arm_stop();
void forget_interrupt();

// check_signals for work that runs without the GIL on the interpreter's main thread
// (the only one that runs signal handlers): takes the GIL, at most every 20 ms, to
// run them (while it waits, the threads that work for it go on: a stop is seen within
// a few hundredths of a second of theirs). On other threads it only throws Cancelled
// for work called off.
// REQUIRES: the GIL not held.
void check_signals_without_gil();

// Requests the end of the process with status: raises SystemExit(status), which
// travels through the callers' clean-up like any exception.
[[noreturn]] void raise_exit(int status);

// "<Kind>: <message>" of an error, as f"{type(e).__name__}: {e}" writes it.
py::str error_kind_text(const py::error_already_set& e);

// Raises the interpreter's lzma.LZMAError with msg (for code outside a translator).
[[noreturn]] void raise_lzma_error(const char* msg);

// The class object of an exception defined in Python code or another module.
py::object exception_class(const char* module, const char* name);

}  // namespace qz7::py

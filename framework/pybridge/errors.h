// Translation of the support library's C++ errors to Python exceptions.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

// Registers, for module m only, the translation of qz7::ValueError, KeyError,
// IndexError, TypeError (to the built-in classes), LzmaError (to lzma.LZMAError),
// OutputLimitError (to ValueError) and SysError (to the OSError subclass its errno
// selects, with errno, message and file name).
void install_error_translators();

// Raises the interpreter's lzma.LZMAError with msg (for code outside a translator).
[[noreturn]] void raise_lzma_error(const char* msg);

// The class object of an exception defined in Python code or another module.
py::object exception_class(const char* module, const char* name);

}  // namespace qz7::py

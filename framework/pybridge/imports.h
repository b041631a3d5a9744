// Names taken from other modules when a module loads.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

// `from module import name`: imports module and returns its attribute name. A module
// that cannot be loaded raises its own ImportError (ModuleNotFoundError, ...); a
// module without the name raises ImportError "cannot import name 'name' from
// 'module' (path)", as the import statement does.
py::object import_name(const char* module, const char* name);

// For a module that loads the modules lying beside it: sets its attribute HERE to the
// absolute folder of its file (os.path.abspath: links not resolved) and puts that
// folder first on sys.path. Call from the module's init, where __file__ is set.
void put_module_folder_first(py::module_& m);

}  // namespace qz7::py

/*
 * Imports a name the way a Python from-import does, and prepares a module to load its neighbours
 * from its own folder.
 */
#include "imports.h"

namespace qz7::py {

py::object import_name(const char* module, const char* name) {
  py::module_ mod = py::module_::import(module);
  PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
  if (value) return py::reinterpret_steal<py::object>(value);
  // Only a missing attribute becomes an ImportError; an error of another kind, say from a module's
  // own __getattr__, passes on unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object file = py::getattr(mod, "__file__", py::none());
  py::str where = file.is_none() ? py::str("unknown location") : py::str(file);
  py::str msg = py::str("cannot import name {!r} from {!r} ({})").format(py::str(name), py::str(module), where);
  py::str name_obj(module);
  PyErr_SetImportError(msg.ptr(), name_obj.ptr(), file.is_none() ? nullptr : file.ptr());
  throw py::error_already_set();
}

void put_module_folder_first(py::module_& m) {
  py::object os_path = py::module_::import("os").attr("path");
  py::object here = os_path.attr("dirname")(os_path.attr("abspath")(m.attr("__file__")));
  m.attr("HERE") = here;
  // Index 0 puts the folder ahead of the entries already there.
  py::module_::import("sys").attr("path").attr("insert")(0, here);
}

}  // namespace qz7::py

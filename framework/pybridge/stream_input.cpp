#include "framework/pybridge/stream_input.h"

#include <cstring>

#include "framework/pybridge/io.h"
#include "framework/support/errors.h"

namespace qz7::py {

bool names_stream(py::handle path) { return is_stream_path(fs_path(path)); }

StreamInputs::~StreamInputs() {
  // The copies' files go without the interpreter.
  py::gil_scoped_release nogil;
  copies_.clear();
}

py::object StreamInputs::once(py::handle path) { return copy(path, true); }

py::object StreamInputs::once_for_others(py::handle path) { return copy(path, false); }

py::object StreamInputs::copy(py::handle path, bool in_place) {
  const std::string fs = fs_path(path);
  // A descriptor of this process's is no path for another, whatever it holds.
  if (!is_stream_path(fs) && (in_place || !own_descriptor_of(fs))) return py::reinterpret_borrow<py::object>(path);
  const std::string dir = temp_dir();
  std::unique_ptr<StreamCopy> made;
  try {
    py::gil_scoped_release nogil;
    made = std::make_unique<StreamCopy>(fs, dir, in_place);
  } catch (const SysError& e) {
    // The OSError subclass the error number selects, as open() raises it.
    py::object error = py::module_::import("builtins")
                           .attr("OSError")(e.err, std::strerror(e.err), fs_str(e.filename));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
  copies_.push_back(std::move(made));
  const std::string& read = copies_.back()->path();
  return read == fs ? py::reinterpret_borrow<py::object>(path) : py::object(fs_str(read));
}

py::list StreamInputs::once_each(py::handle paths) {
  py::list out;
  for (py::handle p : paths) out.append(once(p));
  return out;
}

}  // namespace qz7::py

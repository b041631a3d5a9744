#include "framework/pybridge/stream_input.h"

#include <cstring>
#include <optional>
#include <string>

#include "framework/pybridge/io.h"
#include "framework/support/errors.h"

namespace qz7::py {

namespace {

// The file-system bytes of path, or nullopt for a path no file can have (a NUL in it),
// which names no stream.
std::optional<std::string> path_bytes(py::handle path) {
  try {
    return fs_path(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return std::nullopt;
  }
}

}  // namespace

bool names_stream(py::handle path) {
  const std::optional<std::string> fs = path_bytes(path);
  return fs && is_stream_path(*fs);
}

StreamInputs::~StreamInputs() {
  // The copies' files go without the interpreter.
  py::gil_scoped_release nogil;
  copies_.clear();
}

py::object StreamInputs::once(py::handle path) { return copy(path, true); }

py::object StreamInputs::once_for_others(py::handle path) { return copy(path, false); }

py::object StreamInputs::copy(py::handle path, bool in_place) {
  const std::optional<std::string> named = path_bytes(path);
  // A descriptor of this process's is no path for another, whatever it holds.
  if (!named || (!is_stream_path(*named) && (in_place || !own_descriptor_of(*named))))
    return py::reinterpret_borrow<py::object>(path);
  const std::string& fs = *named;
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

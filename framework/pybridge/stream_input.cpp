#include "framework/pybridge/stream_input.h"

#include <cstring>
#include <optional>
#include <string>

#include "framework/pybridge/io.h"
#include "framework/support/errors.h"

namespace qz7::py {

namespace {

// The stream at path read into a StreamCopy in tempfile's folder, the interpreter free
// meanwhile; a file error as the OSError open() raises for it, naming the path it
// concerns.
std::unique_ptr<StreamCopy> copy_stream(const std::string& path, bool in_place) {
  const std::string dir = temp_dir();
  try {
    py::gil_scoped_release nogil;
    return std::make_unique<StreamCopy>(path, dir, in_place);
  } catch (const SysError& e) {
    // The OSError subclass the error number selects, as open() raises it.
    py::object error = py::module_::import("builtins")
                           .attr("OSError")(e.err, std::strerror(e.err), fs_str(e.filename));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
}

}  // namespace

bool names_input_stream(py::handle path) {  // a path with a NUL names none
  const std::optional<std::string> fs = fs_path_if_any(path);
  return fs && qz7::names_input_stream(*fs);
}

StreamInputs::~StreamInputs() {
  // The copies' files go without the interpreter.
  py::gil_scoped_release nogil;
  copies_.clear();
}

py::object StreamInputs::once(py::handle path) { return copy(path, true); }

py::object StreamInputs::once_for_others(py::handle path) { return copy(path, false); }

py::object StreamInputs::copy(py::handle path, bool in_place) {
  const std::optional<std::string> named = fs_path_if_any(path);
  // A descriptor of this process's is no path for another, whatever it holds.
  if (!named || (!qz7::names_input_stream(*named) && (in_place || !own_descriptor(*named))))
    return py::reinterpret_borrow<py::object>(path);
  const std::string& fs = *named;
  std::unique_ptr<StreamCopy> made = copy_stream(fs, in_place);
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

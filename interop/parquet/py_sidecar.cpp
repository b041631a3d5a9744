// load_schema: the schema sidecar beside an archive.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "framework/pybridge/io.h"
#include "interop/parquet/sidecar_text.h"
#include "py_bridge.h"

namespace qz7::py::parquet {

using qz7::parquet::kSidecarMaxChars;
using qz7::parquet::kSidecarSuffix;

namespace {

// os.path.exists: any error of the examination (no search permission, a broken
// link) counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The file name of the sidecar of qz7_path when something exists there; nullopt
// otherwise, and for a name the file system cannot hold (a NUL in it).
std::optional<std::string> sidecar_file(py::handle qz7_path) {
  py::str sidecar = concat(path_text(qz7_path), py::str(std::string(kSidecarSuffix)));
  PyObject* b = nullptr;
  if (!PyUnicode_FSConverter(sidecar.ptr(), &b)) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::object keep = py::reinterpret_steal<py::object>(b);
  std::string file(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
  if (!exists(file)) return std::nullopt;
  return file;
}

}  // namespace

bool has_sidecar(py::handle qz7_path) { return sidecar_file(qz7_path).has_value(); }

py::object load_schema(py::handle qz7_path) {
  const std::optional<std::string> found = sidecar_file(qz7_path);
  if (!found) return py::none();
  const std::string& file = *found;

  std::string text;
  try {
    py::gil_scoped_release nogil;
    text = qz7::parquet::read_text_capped(file, kSidecarMaxChars);
  } catch (const qz7::parquet::Utf8DecodeError& e) {
    // The strict decoder names the refused bytes and the reason; its position counts
    // from the start of the file.
    PyObject* s = PyUnicode_DecodeUTF8(e.raw.data(), static_cast<Py_ssize_t>(e.raw.size()), nullptr);
    if (s) {
      Py_DECREF(s);
      throw ValueError("invalid UTF-8 in " + file);
    }
    throw py::error_already_set();
  }
  py::object json_text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
  if (!json_text) throw py::error_already_set();
  return py::module_::import("json").attr("loads")(json_text);
}

}  // namespace qz7::py::parquet

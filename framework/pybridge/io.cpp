#include "io.h"

#include <sys/stat.h>

#include <cerrno>

#include "framework/support/file_io.h"
#include "stop_signals.h"
#include "terminal_progress.h"
#include "text.h"

namespace qz7::py {
namespace {

void write_line(const char* name, std::string_view line) {
  make_room_for_output();
  PyObject* f = PySys_GetObject(name);  // borrowed
  if (!f || f == Py_None) return;
  py::handle file(f);
  file.attr("write")(utf8_str(line));
  file.attr("write")(py::str("\n"));
}

// Whether p is given as a path is (str, bytes, os.PathLike).
bool path_like(py::handle p) {
  return PyUnicode_Check(p.ptr()) || PyBytes_Check(p.ptr()) || py::hasattr(p, "__fspath__");
}

}  // namespace

void print_out(std::string_view line) { write_line("stdout", line); }
void print_err(std::string_view line) { write_line("stderr", line); }

void print_out_bytes(std::string_view line) {
  make_room_for_output();
  PyObject* f = PySys_GetObject("stdout");  // borrowed
  if (!f || f == Py_None) return;
  PyObject* s = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
  if (!s) throw py::error_already_set();
  py::handle file(f);
  file.attr("write")(py::reinterpret_steal<py::str>(s));
  file.attr("write")(py::str("\n"));
}

void print_line(py::handle line, bool flush) {
  make_room_for_output();
  py::object out = py::module_::import("sys").attr("stdout");
  if (out.is_none()) return;
  py::str full = concat({line, py::str("\n")});
  try {
    out.attr("write")(full);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    // A text stream encodes the whole text before writing any of it, so nothing of
    // the failed line went out.
    py::object enc = py::getattr(out, "encoding", py::none());
    if (enc.is_none()) enc = py::str("utf-8");
    out.attr("write")(full.attr("encode")(enc, "backslashreplace").attr("decode")(enc));
  }
  if (flush) out.attr("flush")();
}

ReportsAside::ReportsAside(std::initializer_list<py::handle> outputs) {
  bool stream = false;
  for (py::handle out : outputs) {
    if (!PyUnicode_Check(out.ptr()) && !PyBytes_Check(out.ptr()) && !PyObject_HasAttrString(out.ptr(), "__fspath__"))
      continue;
    const std::optional<std::string> path = fs_path_if_any(out);  // a NUL: no stream, the open says why
    if (path && !path->empty() && names_output_stream(*path)) stream = true;
  }
  if (!stream) return;
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  PyObject* err = PySys_GetObject("stderr");
  if (!out || !err || err == Py_None) return;
  saved_ = py::reinterpret_borrow<py::object>(out);
  if (!saved_.is_none()) saved_.attr("flush")();
  if (PySys_SetObject("stdout", err) != 0) throw py::error_already_set();
}

ReportsAside::~ReportsAside() {
  if (!saved_) return;
  // Runs while an error may be on its way out: that error is kept as it is.
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  if (PyObject* err = PySys_GetObject("stderr"); err && err != Py_None) {
    PyObject* done = PyObject_CallMethod(err, "flush", nullptr);
    Py_XDECREF(done);
    PyErr_Clear();
  }
  if (PySys_SetObject("stdout", saved_.ptr()) != 0) PyErr_Clear();
  PyErr_Restore(type, value, trace);
}

std::string fs_path(py::handle path) {
  PyObject* out = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &out)) throw py::error_already_set();
  py::object b = py::reinterpret_steal<py::object>(out);
  return std::string(PyBytes_AS_STRING(out), static_cast<size_t>(PyBytes_GET_SIZE(out)));
}

std::optional<std::string> fs_path_if_any(py::handle path) {
  try {
    return fs_path(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return std::nullopt;
  }
}

void refuse_output_over_input(py::handle input, py::handle output) {
  if (!path_like(input) || !path_like(output)) return;
  const std::optional<std::string> in = fs_path_if_any(input), out = fs_path_if_any(output);
  if (in && out) qz7::refuse_output_over_input(*in, *out, text_of(output));
}

void refuse_output_within(py::handle folder, py::handle output) {
  if (!path_like(folder) || !path_like(output)) return;
  const std::optional<std::string> in = fs_path_if_any(folder), out = fs_path_if_any(output);
  if (!in || !out) return;
  const std::string text = text_of(output);
  py::gil_scoped_release nogil;
  qz7::refuse_output_within(*in, *out, text);
}

py::str fs_str(std::string_view bytes) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string temp_dir() {
  py::module_ tempfile = py::module_::import("tempfile");
  if (!tempfile.attr("tempdir").is_none()) return fs_path(tempfile.attr("gettempdir")());
  // The first call picks the folder by writing a probe file into it and removing it
  // again; a stop that lands between the two would leave the probe behind, a file of
  // nobody's that no run removes. The stop waits for the probe instead.
  StopSignalsHeld held;
  return fs_path(tempfile.attr("gettempdir")());
}

py::list cli_args(py::handle argv) {
  if (!argv.is_none()) return py::list(py::reinterpret_borrow<py::object>(argv));
  py::list sys_argv = py::module_::import("sys").attr("argv");
  py::list out;
  for (size_t i = 1; i < sys_argv.size(); ++i) out.append(sys_argv[i]);
  return out;
}

void require_folder(py::handle path) {
  const std::string p = fs_path(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    errno = ENOTDIR;
  }
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

}  // namespace qz7::py

#include "command_line.h"

#include <pybind11/detail/exception_translation.h>

#include <sstream>

#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"

namespace qz7::py {

namespace {

// The guards open on this thread, kept in the thread's state dictionary, which every
// module of the process shares.
constexpr const char* kDepthKey = "qz7.command_line_depth";

class GuardDepth {
 public:
  GuardDepth() : dict_(PyThreadState_GetDict()) {
    outermost_ = depth() == 0;
    set(depth() + 1);
  }
  ~GuardDepth() { set(depth() - 1); }
  GuardDepth(const GuardDepth&) = delete;
  GuardDepth& operator=(const GuardDepth&) = delete;
  bool outermost() const { return outermost_; }

 private:
  long depth() const {
    if (!dict_) return 0;
    PyObject* v = PyDict_GetItemString(dict_, kDepthKey);
    return v ? PyLong_AsLong(v) : 0;
  }
  void set(long n) {
    if (!dict_) return;
    PyObject* v = PyLong_FromLong(n);
    if (!v || PyDict_SetItemString(dict_, kDepthKey, v) != 0) PyErr_Clear();
    Py_XDECREF(v);
  }

  PyObject* dict_;
  bool outermost_ = true;
};

py::handle kind_of(const py::error_already_set& e) {
  return py::handle(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr())));
}

// A class of the interpreter or its standard library (not the system's own, not a
// third-party library's).
bool standard_class(py::handle kind) {
  std::string module = text_of(kind.attr("__module__"));
  module = module.substr(0, module.find('.'));
  if (module == "builtins") return true;
  if (!module.empty() && module[0] == '_') module.erase(0, 1);  // _lzma, _ssl, ...
  py::object names = py::module_::import("sys").attr("stdlib_module_names");
  return names.contains(py::str(module));
}

}  // namespace

std::string failure_text(const py::error_already_set& e) {
  py::object value = e.value();
  if (e.matches(PyExc_MemoryError)) return "out of memory";
  if (e.matches(PyExc_OSError)) {
    py::object what = value.attr("strerror"), name = value.attr("filename");
    if (what.is_none()) {  // raised with a message alone: FileNotFoundError(path), TimeoutError("timed out")
      const std::string kind = text_of(kind_of(e).attr("__name__")), text = text_of(value);
      return text.empty() ? kind : kind + ": " + text;
    }
    if (name.is_none()) return text_of(what);
    if (PyBytes_Check(name.ptr())) name = py::module_::import("os").attr("fsdecode")(name);
    return text_of(what) + ": " + text_of(name);
  }
  py::handle kind = kind_of(e);
  if (e.matches(PyExc_KeyError)) {
    // A message ("no entry named x") rather than a bare key of a lookup ('blocks').
    py::tuple args = value.attr("args");
    if (args.size() == 1 && PyUnicode_Check(args[0].ptr()) && text_of(args[0]).find(' ') != std::string::npos)
      return text_of(args[0]);
  }
  const std::string text = text_of(value);
  if ((kind.ptr() == PyExc_ValueError || kind.ptr() == PyExc_RuntimeError || !standard_class(kind)) && !text.empty())
    return text;
  std::string name = text_of(kind.attr("__name__"));
  if (name == "error") name = text_of(kind.attr("__module__")) + "." + name;  // struct.error, zlib.error
  return text.empty() ? name : name + ": " + text;
}

namespace {

[[noreturn]] void end_with_line(const py::error_already_set& e, int status) {
  // One line: the lines of a longer message (a child's error output, a query engine's
  // context) are joined by single spaces, blank ones left out.
  std::string line = "error:";
  std::istringstream lines(failure_text(e));
  for (std::string part; std::getline(lines, part);) {
    const size_t first = part.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    line += ' ';
    line.append(part, first, part.find_last_not_of(" \t\r") + 1 - first);
  }
  print_err(line);
  PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
  throw py::error_already_set();
}

}  // namespace

py::object run_command_line(const std::function<py::object()>& work, int status) {
  GuardDepth depth;
  try {
    return work();
  } catch (py::error_already_set& e) {
    if (!depth.outermost() || !e.matches(PyExc_Exception)) throw;
    end_with_line(e, status);
  } catch (...) {
    // A C++ error of a function called directly: the Python error it stands for.
    if (!depth.outermost()) throw;
    py::detail::try_translate_exceptions();
    py::error_already_set e;
    if (!e.matches(PyExc_Exception)) throw e;
    end_with_line(e, status);
  }
}

bool answer_help(py::handle argv, const Usage& usage) {
  py::object args = argv.is_none() ? py::object(py::module_::import("sys").attr("argv"))
                                   : py::reinterpret_borrow<py::object>(argv);
  // The process's arguments always start with the program name.
  const Py_ssize_t first = argv.is_none() || usage.program_first ? 1 : 0;
  const Py_ssize_t n = PyObject_Length(args.ptr());
  if (n < 0) throw py::error_already_set();
  if (n <= first) return false;
  PyObject* item = PySequence_GetItem(args.ptr(), first);
  if (!item) throw py::error_already_set();
  py::object word = py::reinterpret_steal<py::object>(item);
  if (!word.equal(py::str("--help")) && !word.equal(py::str("-h"))) return false;
  print_out(usage.text);
  return true;
}

}  // namespace qz7::py

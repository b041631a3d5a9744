#include "command_line.h"

#include <pybind11/detail/exception_translation.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/scratch_path.h"
#include "framework/pybridge/stop_signals.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"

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

// The errno an OSError subclass that names a file stands for (FileNotFoundError:
// ENOENT, ...), or 0 for any other class.
int file_errno(py::handle kind) {
  static constexpr std::pair<const char*, int> kFileKinds[] = {
      {"FileNotFoundError", ENOENT}, {"FileExistsError", EEXIST},   {"IsADirectoryError", EISDIR},
      {"NotADirectoryError", ENOTDIR}, {"PermissionError", EACCES}};
  py::module_ builtins = py::module_::import("builtins");
  for (const auto& [name, err] : kFileKinds)
    if (PyObject_IsSubclass(kind.ptr(), builtins.attr(name).ptr()) == 1) return err;
  PyErr_Clear();
  return 0;
}

// A UnicodeDecodeError in a user's terms: "not valid UTF-8 text: byte 0xff at
// position 3 (invalid start byte)".
std::string undecodable_text(py::handle value) {
  std::string encoding = text_of(value.attr("encoding"));
  for (char& ch : encoding) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  PyObject* raw = PyBytes_FromObject(value.attr("object").ptr());
  if (!raw) throw py::error_already_set();
  const py::object object = py::reinterpret_steal<py::object>(raw);
  const auto start = value.attr("start").cast<Py_ssize_t>(), end = value.attr("end").cast<Py_ssize_t>();
  const std::string data = object.cast<std::string>();
  std::string bytes;
  for (Py_ssize_t i = start; i < end && i < static_cast<Py_ssize_t>(data.size()); ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%s0x%02x", bytes.empty() ? "" : " ", static_cast<unsigned char>(data[i]));
    bytes += hex;
  }
  return "not valid " + encoding + " text: " + (end - start > 1 ? "bytes " : "byte ") + bytes + " at position " +
         std::to_string(start) + " (" + text_of(value.attr("reason")) + ")";
}

// A decoder's message with the decoder's exception class it names in parentheses
// ("corrupt backend stream (LZMAError)") said as what it means.
std::string readable(std::string text) {
  constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"(LZMAError)", "(the xz data is damaged)"}, {"(EOFError)", "(the xz data is cut short)"}};
  for (const auto& [from, to] : kWords)
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string failure_text(const py::error_already_set& e) {
  py::object value = e.value();
  if (const std::optional<std::string> reason = reason_of(value)) return *reason;
  if (e.matches(PyExc_MemoryError)) return "out of memory";
  py::handle kind = kind_of(e);
  const std::string text = text_of(value);
  if (e.matches(PyExc_OSError)) {
    py::object what = value.attr("strerror"), name = value.attr("filename");
    if (what.is_none()) {  // raised with a message alone: FileNotFoundError(path), TimeoutError("timed out")
      const int err = file_errno(kind);
      if (err) return text.empty() ? std::strerror(err) : std::strerror(err) + std::string(": ") + text;
      return text.empty() ? "operating-system error" : text;
    }
    if (name.is_none()) return text_of(what);
    if (PyBytes_Check(name.ptr())) name = py::module_::import("os").attr("fsdecode")(name);
    return text_of(what) + ": " + text_of(name);
  }
  if (e.matches(PyExc_KeyError)) {
    // A message ("no entry named x") rather than a bare key of a lookup ('blocks').
    py::tuple args = value.attr("args");
    if (args.size() == 1 && PyUnicode_Check(args[0].ptr()) && text_of(args[0]).find(' ') != std::string::npos)
      return text_of(args[0]);
    return text.empty() ? "missing entry" : "missing entry " + text;
  }
  if (e.matches(PyExc_UnicodeDecodeError)) return undecodable_text(value);
  if (e.matches(py::module_::import("json").attr("JSONDecodeError"))) return "invalid JSON: " + text;
  return text.empty() ? "unexpected failure" : readable(text);
}

std::string damage_text(const py::error_already_set& e) {
  py::object value = e.value();
  if (const std::optional<std::string> reason = reason_of(value)) return *reason;
  if (e.matches(PyExc_KeyError)) {
    py::tuple args = value.attr("args");
    // A lookup of a bare name: a stream or entry the archive lacks.
    if (args.size() == 1 && PyUnicode_Check(args[0].ptr()) && text_of(args[0]).find(' ') == std::string::npos)
      return "damaged archive: no stream " + text_of(py::repr(args[0]));
  }
  const std::string text = failure_text(e);
  // An output refused for being the input (a bundle's entry named as the bundle itself)
  // is said as the refusal it is.
  const std::string refused = output_over_input("");
  for (std::string_view own : {std::string_view("damaged archive"), std::string_view("not a QZ-7"),
                               std::string_view("INTEGRITY"), std::string_view("unknown codec id"),
                               std::string_view("out of memory"), std::string_view("unsafe entry path"),
                               std::string_view(refused)})
    if (text.rfind(own, 0) == 0) return text;
  // A file error or a module that cannot load is no damage of the archive.
  if (e.matches(PyExc_OSError) || e.matches(PyExc_ImportError)) return text;
  return "damaged archive: " + text;
}

void print_traceback_when_debugging(const py::error_already_set& e) {
  const char* debug = std::getenv("QZ7_DEBUG");
  if (!debug || !*debug || std::string_view(debug) == "0") return;
  py::object err = py::module_::import("sys").attr("stderr");
  py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
  py::module_::import("traceback").attr("print_exception")(e.type(), e.value(), trace, py::arg("file") = err);
}

namespace {

[[noreturn]] void end_with_line(const py::error_already_set& e, int status) {
  print_traceback_when_debugging(e);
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

py::object run_command_line(const std::function<py::object()>& work, int status, StopSignals stops) {
  GuardDepth depth;
  std::optional<StopSignalsEndWork> ending;
  if (depth.outermost()) {
    if (stops == StopSignals::end_work) ending.emplace(true);
    remove_runs_left();
  }
  try {
    py::object result = work();
    if (ending) {
      check_signals();  // a signal that came during the last step
      ending->restore();
    }
    return result;
  } catch (py::error_already_set& e) {
    if (ending) ending->restore();
    if (!depth.outermost() || !e.matches(PyExc_Exception)) throw;
    end_with_line(e, status);
  } catch (...) {
    if (ending) ending->restore();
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

py::object whole_number_arg(py::handle word, std::string_view what) {
  PyObject* v = PyNumber_Long(word.ptr());
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();
  // Raised as the interpreter's error, so that it keeps its kind in a module's set-up too.
  const std::string reason = std::string(what) + " is not a whole number: " + text_of(py::repr(word));
  PyErr_SetString(PyExc_ValueError, reason.c_str());
  throw py::error_already_set();
}

void def_tune_allocator(py::module_& m, void (*tune)()) {
  m.def("_tune_allocator", tune,
        "Makes the allocator settings of this module's program for the whole process: called by its start script "
        "before main(), never by the module itself.");
}

}  // namespace qz7::py

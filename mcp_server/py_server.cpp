// The server object and its tools as the server library sees them.
//
// The library takes a tool's name from __name__, its description from the raw
// __doc__ and its parameters from inspect.signature, which honours __signature__. A
// function bound from C++ carries none of these in a usable form, so each tool is an
// instance of a small callable class that forwards to the C++ function and carries
// them as attributes.
#include <csignal>
#include <initializer_list>
#include <utility>
#include <vector>

#include "framework/pybridge/imports.h"
#include "mcp_server/py_mcp.h"
#include "mcp_server/stdin_relay.h"

namespace qz7::mcp::py {

using namespace pybind11::literals;

namespace {

constexpr const char* kCompressDoc =
    "Compress a file to QZ-7 (verified lossless). `domain`: auto | columnar | json | log | ssh |\n"
    "    vcf | osm | jsondoc | dicom. Set queryable=True to use the qcolumnar codec (queryable in place,\n"
    "    still byte-exact). Returns the codec chosen, output path, sizes, ratio, and the lossless check.";
constexpr const char* kInfoDoc =
    "Inspect a QZ-7 archive: format, codec, whether it's queryable, schema (rows/columns/types/\n"
    "    row-groups), and integrity-trailer status. Use this before querying.";
constexpr const char* kQueryDoc =
    "Run a SQL-ish query over a queryable (qcolumnar) QZ-7 archive, reading only the blocks the\n"
    "    query touches (zone-map pushdown). Example sql:\n"
    "      SELECT c0,c1 WHERE c0 BETWEEN 100 AND 200 AND c1 >= 42000\n"
    "    Columns are c0,c1,... (or names if the file has a header). Returns the matching rows.";
constexpr const char* kVerifyDoc =
    "Verify a QZ-7 archive's embedded SHA-256 integrity trailer: decompress, recompute the digest,\n"
    "    and confirm the data is byte-for-byte unchanged. Use this to prove an archive is untampered.";

// One parameter of a tool's signature: its name, its type (str or bool) and its
// default (none: required).
struct Param {
  const char* name;
  py::object type;
  py::object fallback;
};

// The class of the tool objects: calling one calls its _impl with the same arguments.
py::object tool_class(py::module_& m) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = "A tool of the server: a callable with the tool's name, description and signature.";
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))("Tool", py::tuple(), ns);
  cls.attr("__call__") = py::cpp_function(
      [](py::object self, py::args args, py::kwargs kwargs) { return self.attr("_impl")(*args, **kwargs); },
      py::name("__call__"), py::is_method(cls));
  cls.attr("__repr__") = py::cpp_function(
      [](py::object self) { return "<tool " + self.attr("__name__").cast<std::string>() + ">"; }, py::name("__repr__"),
      py::is_method(cls));
  return cls;
}

py::object make_tool(py::module_& m, py::object& cls, const char* name, const char* doc, py::object impl,
                     std::initializer_list<Param> params) {
  py::module_ inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::object str_type = py::module_::import("builtins").attr("str");
  py::list parameters;
  py::dict annotations;
  for (const Param& p : params) {
    py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    parameters.append(p.fallback.is_none()
                          ? parameter(p.name, kind, "annotation"_a = p.type)
                          : parameter(p.name, kind, "default"_a = p.fallback, "annotation"_a = p.type));
    annotations[p.name] = p.type;
  }
  annotations["return"] = str_type;

  py::object tool = cls();
  tool.attr("_impl") = impl;
  tool.attr("__name__") = name;
  tool.attr("__qualname__") = name;
  tool.attr("__module__") = m.attr("__name__");
  tool.attr("__doc__") = doc;
  tool.attr("__annotations__") = annotations;
  tool.attr("__signature__") = inspect.attr("Signature")(parameters, "return_annotation"_a = str_type);
  m.attr(name) = tool;
  return tool;
}

// While it lives, a stop signal (SIGINT, SIGTERM, SIGHUP) that a handler of the
// interpreter acts on ends the serving instead: relay ends, as if the client had closed
// the server's standard input, and the children of the calls are asked to end
// (ask_children_to_end), so that the server library winds down as at the end of its
// input: the call in progress answered with what its child said, nothing raised through
// the library's tasks. deliver() then puts the handlers before back and lets the first
// stop noted do what it did (SystemExit 143 or 129, KeyboardInterrupt). A signal ignored
// or left to its default action is left alone; only on the main thread.
class StopsEndServing {
 public:
  explicit StopsEndServing(StdinRelay& relay) : signal_(py::module_::import("signal")) {
    serve_children();
    py::module_ threading = py::module_::import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      py::object before = signal_.attr("getsignal")(sig);
      if (before.is_none() || before.equal(signal_.attr("SIG_IGN")) || before.equal(signal_.attr("SIG_DFL"))) continue;
      signal_.attr("signal")(sig, py::cpp_function([this, &relay, sig](py::args) {
                               if (noted_ == 0) noted_ = sig;
                               relay.end();
                               ask_children_to_end();
                             }));
      previous_.emplace_back(sig, before);
    }
  }
  ~StopsEndServing() {
    try {
      restore();
    } catch (...) {
    }
  }
  StopsEndServing(const StopsEndServing&) = delete;
  StopsEndServing& operator=(const StopsEndServing&) = delete;

  void deliver() {
    // A signal that came just now is noted first.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    py::object stop;
    for (auto& [sig, before] : previous_) {
      if (sig == noted_) stop = before;
    }
    restore();
    if (stop) stop(noted_, py::none());
  }

 private:
  void restore() {
    while (!previous_.empty()) {
      signal_.attr("signal")(previous_.back().first, previous_.back().second);
      previous_.pop_back();
    }
  }

  py::object signal_;
  std::vector<std::pair<int, py::object>> previous_;  // (signal number, handler before)
  int noted_ = 0;
};

}  // namespace

void add_server(py::module_& m) {
  py::object str_type = py::module_::import("builtins").attr("str");
  py::object bool_type = py::module_::import("builtins").attr("bool");
  py::object required = py::none();
  py::object cls = tool_class(m);
  m.attr("Tool") = cls;

  py::object tools[] = {
      make_tool(m, cls, "qz7_compress", kCompressDoc,
                py::cpp_function(&qz7_compress, py::arg("input_path"), py::arg("output_path") = "",
                                 py::arg("domain") = "auto", py::arg("queryable") = false),
                {{"input_path", str_type, required},
                 {"output_path", str_type, py::str("")},
                 {"domain", str_type, py::str("auto")},
                 {"queryable", bool_type, py::bool_(false)}}),
      make_tool(m, cls, "qz7_info", kInfoDoc, py::cpp_function(&qz7_info, py::arg("qz7_path")),
                {{"qz7_path", str_type, required}}),
      make_tool(m, cls, "qz7_query", kQueryDoc, py::cpp_function(&qz7_query, py::arg("qz7_path"), py::arg("sql")),
                {{"qz7_path", str_type, required}, {"sql", str_type, required}}),
      make_tool(m, cls, "qz7_verify_integrity", kVerifyDoc,
                py::cpp_function(&qz7_verify_integrity, py::arg("qz7_path")), {{"qz7_path", str_type, required}}),
  };

  py::object server = qz7::py::import_name("mcp.server.fastmcp", "FastMCP")("qz7");
  m.attr("mcp") = server;
  for (py::object& tool : tools) server.attr("add_tool")(tool);
}

py::object main(py::handle /*argv: the server takes no arguments*/) {
  // The library reads its standard input on a worker thread that no signal wakes.
  StdinRelay relay;
  StopsEndServing stops(relay);
  mcp_module().attr("mcp").attr("run")();
  stops.deliver();
  return py::none();
}

}  // namespace qz7::mcp::py

// Binding of mcp_server.qz7_mcp: the Model Context Protocol tool server "qz7", whose
// tools compress, inspect, query and verify archives through the qz7 command line.
#include <pybind11/pybind11.h>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"
#include "mcp_server/py_mcp.h"

namespace py = pybind11;
namespace mp = qz7::mcp::py;

QZ7_MODULE(qz7_mcp, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Model Context Protocol tool server \"qz7\": compress, inspect, query and verify QZ-7 archives\n"
            "through the qz7 command line. Start it with: qz7-tool mcp_server.qz7_mcp";
  qz7::py::install_error_translators();
  mp::remember_module(m);

  // ROOT holds this package folder and the qz7 start script; the children run there.
  py::module_ os_path = py::module_::import("os.path");
  py::object here = os_path.attr("dirname")(os_path.attr("abspath")(m.attr("__file__")));
  py::object root = os_path.attr("dirname")(here);
  m.attr("HERE") = here;
  m.attr("ROOT") = root;
  m.attr("QZ7") = os_path.attr("join")(root, "qz7");

  m.def("_run", &mp::run_text, py::arg("args"), py::arg("timeout") = 600,
        "_run(args, timeout=600)\n\nRuns the qz7 command line with args in ROOT and returns its output text.");
  mp::add_server(m);
  qz7::py::def_main(m, &mp::main,
                    "main(argv=None)\n\nServes the tools over standard input and output until the client closes.",
                    {"usage: qz7-tool mcp_server.qz7_mcp\n"
                     "Serves the Model Context Protocol tools \"qz7\" (compress, inspect, query and verify QZ-7 "
                     "archives) over standard input and output until the client closes."});
}

// Module qz7remote: RemoteQZ7, the reader of a queryable archive behind any HTTP
// server that answers byte ranges, and its command line.
#include <pybind11/pybind11.h>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/module.h"
#include "readers/common/py_readers.h"
#include "readers/remote/py_remote.h"
#include "readers/remote/remote_object.h"

namespace py = pybind11;
namespace rp = qz7::readers::py;

QZ7_MODULE(qz7remote, m) {
  m.doc() = "Queries a queryable .qz7 behind any HTTP server or object store that answers byte ranges, fetching "
            "only the column blocks a query touches.";
  rp::install_reader_error_translators();
  rp::install_http_error_translators();

  // Bound when the module loads, in this order: it does not load without them.
  py::module_::import("urllib.error");
  py::module_ qz7 = py::module_::import("qz7");
  for (const char* name : {"MAGIC", "CODEC_ID", "_backend_decompress", "QZ7Error"}) m.attr(name) = qz7.attr(name);
  m.attr("decode_varint") = py::module_::import("codec_ssh").attr("decode_varint");
  m.attr("QueryableColumnar") = py::module_::import("codec_qcolumnar").attr("QueryableColumnar");
  m.attr("QueryableJSON") = py::module_::import("codec_qjson").attr("QueryableJSON");
  m.attr("_HEADER_CHUNK") = qz7::readers::HEADER_CHUNK;

  rp::bind_scan_batches(m);
  rp::bind_remote_reader(m);
  m.def("_redirect_hop", &rp::redirect_step, py::arg("origin_url"), py::arg("current"), py::arg("location"),
        "(target, credentials): where a redirect from current to location leads, and whether the credentials "
        "of a reader opened on origin_url go there; QZ7Error for a refused redirect.");
  qz7::py::def_main(m, &rp::remote_main,
                    "Command line: URL [PREDICATES] (argv without the program name; None: sys.argv[1:]).",
                    {rp::kRemoteUsage});
}

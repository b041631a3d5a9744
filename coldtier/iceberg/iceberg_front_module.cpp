// Module iceberg_front: the cold-tier gateway. Directories keep "<name>.parquet.qz7"
// archives; engines keep reading "<name>.parquet" over HTTP with byte ranges, and the
// gateway materialises value-exact Parquet on demand behind a disk and a memory cache.
#include <pybind11/pybind11.h>

#include "coldtier/iceberg/py_iceberg.h"
#include "framework/http/http_frame.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
namespace ice = qz7::py::iceberg;

QZ7_MODULE(iceberg_front, m) {
  m.doc() = "QZ-7 cold-tier gateway: Parquet kept as QZ-7 archives, materialised and served on read.";
  qz7::py::install_error_translators();
  // Required at load: the module is unusable without Arrow's Parquet support and the bridge.
  py::module_::import("pyarrow");
  py::module_::import("pyarrow.parquet");
  py::module_::import("parquet_bridge");

  m.attr("QZ7_SUFFIX") = ".qz7";
  ice::bind_byte_range(m);
  ice::bind_gateway(m);
  m.def("tier_dir_to_qz7", &ice::tier_dir, py::arg("root"), py::arg("row_group") = py::none(),
        "Tiers every Parquet file under root, at any depth, to a verified archive; returns {files, parquet_bytes, "
        "qz7_bytes, ratio}.");
  m.def("_parquet_worker", &ice::parquet_worker, py::arg("sock"),
        "The work of a process that makes the Parquet files of archives for a gateway, taken from the socket of "
        "that descriptor; returns its exit status.");
  qz7::py::def_service_main(m, [m](py::handle argv) mutable { ice::run_main(m, argv); },
                    "The iceberg_front command line: serve a folder of archives over HTTP, or tier one.");
  qz7::py::def_tune_allocator(m, &qz7::http::tune_allocator_for_service);
}

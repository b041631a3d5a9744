// Module s3_front: the read-only S3 gateway over the Parquet cold tier (ListObjectsV2,
// GetBucketLocation, GetObject and HeadObject with ranges, a JSON select pushed down
// into the archives, SigV4, and loopback-only statistics), and the SigV4 verifier,
// S3 error document and CSV cell rule the cloud service shares.
#include <pybind11/pybind11.h>

#include "framework/http/http_frame.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/module.h"
#include "services/s3/py_s3.h"

namespace py = pybind11;
namespace s3py = qz7::s3::py;

QZ7_MODULE(s3_front, m) {
  m.doc() = "QZ-7 read-only S3 gateway over the cold tier.";
  qz7::py::install_error_translators();
  // Bound when the module loads; without them it does not load.
  m.attr("qz7") = py::module_::import("qz7");
  for (const char* name : {"ColdTierGateway", "parse_byte_range", "RangeNotSatisfiable", "QZ7_SUFFIX"})
    m.attr(name) = qz7::py::import_name("iceberg_front", name);

  m.attr("_MAX_SELECT_BODY") = s3py::MAX_SELECT_BODY;
  m.attr("_MAX_SELECT_ROWS") = s3py::MAX_SELECT_ROWS;
  m.attr("_CLOCK_SKEW") = qz7::s3::CLOCK_SKEW;
  m.attr("_TICKER_HTML") = py::bytes(s3py::TICKER_HTML);
  s3py::bind_helpers(m);
  s3py::bind_gateway(m);
  qz7::py::def_service_main(m, [m](py::handle argv) mutable { s3py::run_main(m, argv); },
                    "The s3_front command line: serve a cold-tier directory as an S3 bucket.");
  qz7::py::def_tune_allocator(m, &qz7::http::tune_allocator_for_service);
}

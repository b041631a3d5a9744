// The qz7-cloud command line: serve one store directory as one S3 bucket with the
// SQL endpoint.
#include <string>

#include "framework/http/http_frame.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "services/cloud/py_cloud_service.h"

namespace qz7::cloud::py {

using namespace pybind11::literals;

namespace {

// Turns a command line into a running bucket server and holds the process until serving ends. The
// parser's result feeds a Python-level CloudService, which is constructed, started, waited on and
// stopped in that order. The banner is printed after the start because it shows the URL that start
// returns. Credentials come from flags or, failing those, from the environment, and the banner
// reports only whether they are set, not their values.
py::object build_parser() {
  py::object environ = py::module_::import("os").attr("environ");
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")(
      "prog"_a = "qz7-cloud", "description"_a = "managed cloud: S3-compatible write + transparent read + SQL REST");
  py::object sub = parser.attr("add_subparsers")("dest"_a = "cmd", "required"_a = true);
  py::object p = sub.attr("add_parser")("serve");
  p.attr("add_argument")("root");
  p.attr("add_argument")("--bucket", "default"_a = "qz7");
  p.attr("add_argument")("--host", "default"_a = "127.0.0.1", "help"_a = "bind address; non-loopback requires credentials");
  p.attr("add_argument")("--port", "type"_a = py::module_::import("builtins").attr("int"), "default"_a = 9100);
  // The environment is read while the parser is built, so a flag overrides its variable, and with
  // neither the value is None.
  p.attr("add_argument")("--access-key", "default"_a = environ.attr("get")("QZ7_CLOUD_ACCESS_KEY"));
  p.attr("add_argument")("--secret-key", "default"_a = environ.attr("get")("QZ7_CLOUD_SECRET_KEY"));
  p.attr("add_argument")("--sql-token", "default"_a = environ.attr("get")("QZ7_CLOUD_TOKEN"));
  p.attr("add_argument")("--region", "default"_a = "us-east-1");
  return parser;
}

// None and the empty string both count as not given, so a variable exported as "" shows as OFF in
// the banner.
bool given(py::handle v) { return !v.is_none() && qz7::py::truthy(v); }

}  // namespace

// m must already carry CloudService. A usage error raises SystemExit out of parse_args, before any
// service exists.
void run_main(py::module_& m, py::handle argv) {
  py::object args = build_parser().attr("parse_args")(qz7::py::cli_args(argv));
  qz7::http::ServingHold hold;
  py::object service = m.attr("CloudService")(
      args.attr("root"), "bucket"_a = args.attr("bucket"), "host"_a = args.attr("host"), "port"_a = args.attr("port"),
      "access_key"_a = args.attr("access_key"), "secret_key"_a = args.attr("secret_key"),
      "sql_token"_a = args.attr("sql_token"), "region"_a = args.attr("region"));
  const std::string host = qz7::py::text_of(args.attr("host"));
  if (host != "127.0.0.1" && host != "localhost" && host != "::1")
    qz7::py::print_err("warning: serving on a non-loopback host over plain HTTP: signatures are checked, but the "
                       "bearer token and the objects cross the network in clear; put a TLS proxy in front");
  py::object url = service.attr("start")();
  const std::string bucket = qz7::py::text_of(args.attr("bucket"));
  qz7::py::print_out("QZ-7 cloud: bucket '" + bucket + "' over " + qz7::py::text_of(args.attr("root")) + " at " +
                     qz7::py::text_of(url) + " (S3 auth=" +
                     (given(args.attr("access_key")) ? "SigV4" : "OFF (loopback only)") +
                     ", SQL auth=" + (given(args.attr("sql_token")) ? "bearer" : "OFF") + ")");
  qz7::py::print_out("  PUT  s3://" + bucket + "/<key>   (writes land compressed+verified)");
  qz7::py::print_out("  POST /sql  {\"sql\": \"SELECT ... FROM <key> WHERE ... LIMIT ...\"}");
  // Both outcomes of the wait lead to stop; the flag only decides whether the closing line is
  // printed.
  const bool interrupted = hold.wait();
  service.attr("stop")();
  if (interrupted) qz7::py::print_out("\nstopped");
}

}  // namespace qz7::cloud::py

// The s3_front command line: serve one cold-tier directory as one S3 bucket.
#include <string>

#include "framework/http/http_frame.h"
#include "framework/pybridge/arg_types.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/stop_signals.h"
#include "services/s3/py_s3.h"

namespace qz7::s3::py {

using namespace pybind11::literals;

namespace {

// Stands for "--secret-key not given" until the environment's value replaces it.
py::object secret_unset() {
  // Created on the first call and deliberately never deleted, so no Python reference is dropped by
  // static destruction after the interpreter has gone. A fresh object() is identical to nothing a
  // user can type.
  static py::object* marker = new py::object(py::module_::import("builtins").attr("object")());
  return *marker;
}

py::object build_parser() {
  py::object environ = py::module_::import("os").attr("environ");
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")(
      "prog"_a = "s3_front", "description"_a = "read-only S3 API over the QZ-7 cold tier");
  // With required set, a command line without a subcommand ends in argparse's usage error instead
  // of a namespace lacking the options below.
  py::object sub = parser.attr("add_subparsers")("dest"_a = "cmd", "required"_a = true);
  py::object integer = py::module_::import("builtins").attr("int");
  py::object p = sub.attr("add_parser")("serve");
  p.attr("add_argument")("root");
  p.attr("add_argument")("--bucket", "default"_a = "qz7");
  p.attr("add_argument")("--host", "default"_a = "127.0.0.1", "help"_a = "bind address; non-loopback requires credentials");
  p.attr("add_argument")("--port", "type"_a = integer, "default"_a = 9000);
  // Gives None when the variable is not set, which run_main reports as auth off.
  p.attr("add_argument")("--access-key", "default"_a = environ.attr("get")("QZ7_S3_ACCESS_KEY"));
  // The marker, not the environment's value, is the default, so that run_main can tell a typed key
  // from an absent one and warn only about the former.
  p.attr("add_argument")("--secret-key", "default"_a = secret_unset(),
                         "help"_a = "prefer the environment variable QZ7_S3_SECRET_KEY: a command line is visible "
                                    "to other users of the machine");
  p.attr("add_argument")("--region", "default"_a = "us-east-1");
  p.attr("add_argument")("--cache", "default"_a = py::none());
  p.attr("add_argument")("--max-cache-mb", "type"_a = integer, "default"_a = 2048);
  qz7::py::add_memory_budget_option(p);
  return parser;
}

}  // namespace

// Parses the arguments, settles where the secret comes from, checks the folder, then builds and
// starts the gateway and blocks until serving ends. Once start has returned, both the normal path
// and a Python error lead through stop.
void run_main(py::module_& m, py::handle argv) {
  py::object parser = build_parser();
  py::object args = parser.attr("parse_args")(qz7::py::cli_args(argv));
  py::object secret = args.attr("secret_key");
  // Compared by identity: a key typed as an empty string still counts as given and does not fall
  // back to the environment.
  if (secret.is(secret_unset())) {
    secret = py::module_::import("os").attr("environ").attr("get")("QZ7_S3_SECRET_KEY");
  } else {
    qz7::py::print_err(
        "warning: a secret key given on the command line can be read by other users of this machine; "
        "set QZ7_S3_SECRET_KEY instead");
  }
  // A folder that is not there is a mistyped path: nothing is bound for it.
  qz7::py::require_folder(args.attr("root"));
  qz7::py::apply_memory_budget(args);
  qz7::http::ServingHold hold;
  // SIGTERM and SIGHUP end the service through its stop, as Ctrl-C does, and then the
  // process (status 143, 129), so that no staged file of the disk cache stays.
  qz7::py::StopSignalsEndWork stops;
  py::object access = args.attr("access_key");
  // The class is looked up on the module, so S3Gateway must already be bound on m when this runs.
  py::object gateway = m.attr("S3Gateway")(args.attr("root"), "bucket"_a = args.attr("bucket"),
                                           "host"_a = args.attr("host"), "port"_a = args.attr("port"),
                                           "access_key"_a = access, "secret_key"_a = secret,
                                           "cache_dir"_a = args.attr("cache"),
                                           "max_cache_mb"_a = args.attr("max_cache_mb"),
                                           "region"_a = args.attr("region"));
  // The try block begins only after this call, so an error raised by start itself leaves without a
  // call to stop.
  py::object url = gateway.attr("start")();
  bool interrupted = false;
  try {
    // None and the empty string both count as no access key, so the banner then says OFF; any
    // other text makes it say SigV4.
    const bool signed_requests = PyUnicode_Check(access.ptr()) && qz7::py::truthy(access);
    qz7::py::print_out("QZ-7 S3 gateway: bucket '" + qz7::py::text_of(args.attr("bucket")) + "' over " +
                       qz7::py::text_of(args.attr("root")) + " at " + qz7::py::text_of(url) + " (auth=" +
                       (signed_requests ? "SigV4" : "OFF (anonymous, loopback only)") + ")");
    // The port is read back from the started gateway, while the host is repeated as given on the
    // command line.
    qz7::py::print_out("  DuckDB: CREATE SECRET (TYPE S3, KEY_ID ..., SECRET ..., ENDPOINT '" +
                       qz7::py::text_of(args.attr("host")) + ":" + qz7::py::text_of(gateway.attr("port")) +
                       "', USE_SSL false, URL_STYLE 'path');");
    interrupted = hold.wait();
  } catch (py::error_already_set&) {
    // Failing to print the banner lands here too; the gateway is stopped first, then the original
    // Python error goes on to the caller.
    gateway.attr("stop")();
    throw;
  }
  gateway.attr("stop")();
  // The leading newline moves the word off the line where a terminal may have echoed ^C.
  if (interrupted) qz7::py::print_out("\nstopped");
}

}  // namespace qz7::s3::py

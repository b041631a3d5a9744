// Module qz7_cloud: the cloud object store (CloudStore), the SQL subset over stored
// objects (tokens, parse_sql, pushdown, exact filter) and the service object
// (CloudService) with its statement runner.
//
// Load order: the standard facilities; module qz7, parse_byte_range and
// RangeNotSatisfiable of iceberg_front, SigV4Verifier, _xml_error and _csv_cell of
// s3_front (none of them guarded: without them the module does not load); the
// suffixes; the limits, read once from the environment through int(); CloudStore;
// SqlError, _TOKEN and the SQL functions; CloudService. The reader module qz7reader
// is bound only when the store first opens a reader.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "framework/http/http_frame.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/module.h"
#include "readers/common/py_readers.h"
#include "services/cloud/py_cloud_service.h"
#include "services/cloud/py_cloud_store.h"
#include "services/cloud/py_sql.h"
#include "services/cloud/sql_lexer.h"

namespace py = pybind11;
namespace cp = qz7::cloud::py;
using namespace pybind11::literals;

namespace {

// int(os.environ.get(name, default)): the interpreter's own conversion, so a text
// that is not a decimal integer is its ValueError and the module does not load.
py::object env_int(const char* name, const char* fallback) {
  // The fallback is text like a real setting, so both take the same conversion below. A variable
  // set to the empty string counts as set and does not get the fallback.
  py::object text = py::module_::import("os").attr("environ").attr("get")(name, fallback);
  return qz7::py::whole_number_arg(text, std::string("the setting ") + name);
}

void bind_store(py::module_& m) {
  // Python code can hold this lock through acquire and release or through a with block, and C++
  // code locks the same object. Both blocking paths follow one rule: no thread waits for the lock
  // while it holds the GIL.
  py::class_<cp::StoreLock>(m, "_StoreLock", "The store's lock: guards its counters and its reader memo.")
      .def(
          "acquire",
          [](cp::StoreLock& l, bool blocking) {
            // The first attempt keeps the GIL, so an uncontended acquire avoids the cost of giving
            // it up and taking it back.
            if (l.try_lock()) return true;
            if (!blocking) return false;
            // The holder may be a Python thread that needs the GIL to reach its release. Waiting
            // here with the GIL held would then deadlock both threads. The guard takes the GIL
            // back when the lambda returns, after the lock has been won.
            py::gil_scoped_release nogil;
            l.lock();
            return true;
          },
          py::arg("blocking") = true)
      .def("release", &cp::StoreLock::unlock)
      .def("locked", &cp::StoreLock::locked)
      .def("__enter__",
           [](cp::StoreLock& l) {
             // Same order as a blocking acquire: try with the GIL held, then wait without it. The
             // inner scope ends before the return, so the GIL is held again when the with body
             // starts.
             if (!l.try_lock()) {
               py::gil_scoped_release nogil;
               l.lock();
             }
             return true;
           })
      .def("__exit__", [](cp::StoreLock& l, py::args) {
        // Unlocks however the with body ended. The false result tells Python not to swallow an
        // exception raised in that body.
        l.unlock();
        return false;
      });

  // The shared_ptr holder lets C++ code own a store jointly with the Python object that wraps it.
  // The _lock property returns a reference into the store, not a copy, and reference_internal
  // keeps the store alive as long as Python holds that lock object.
  py::class_<cp::CloudStore, std::shared_ptr<cp::CloudStore>>(
      m, "CloudStore",
      "A directory of stored objects: each one a verified container <key>.qz7 with a JSON sidecar "
      "<key>.qz7meta beside it.")
      .def(py::init<py::handle>(), py::arg("root"))
      .def_property_readonly("root", &cp::CloudStore::root, "The store's absolute directory.")
      .def_property_readonly("t0", &cp::CloudStore::t0, "When the store was built (seconds since the epoch).")
      .def_property_readonly(
          "_lock", [](cp::CloudStore& s) -> cp::StoreLock& { return s.lock(); }, py::return_value_policy::reference_internal)
      .def_property_readonly("stats", &cp::CloudStore::stats_dict,
                             "The ten counters (StoreStats), as they are now, in their fixed order.")
      .def_property_readonly("_readers", &cp::CloudStore::readers_dict,
                             "The reader memo, most recently used first: {container path: (mtime, reader, names)}.")
      .def_property("_reader_budget", &cp::CloudStore::reader_budget, &cp::CloudStore::set_reader_budget,
                    "The bytes of reader streams the memo keeps at most (1 GiB).")
      .def(
          "_path",
          [](const cp::CloudStore& s, py::handle key, py::handle suffix) -> py::str {
            // The suffix goes through Python's str(), so an object that is not a str is used as
            // its text. The key is handed on untouched, and the path method decides whether to
            // refuse it.
            return qz7::py::fs_str(s.path(key, py::str(suffix).cast<std::string>()));
          },
          py::arg("key"), py::arg("suffix") = std::string(qz7::cloud::QZ7_SUFFIX),
          "The absolute path of the object's file with suffix; ValueError 'invalid key' for a refused key.")
      .def("list_keys", &cp::CloudStore::list_keys, py::arg("prefix") = "",
           "The keys of the stored objects that begin with prefix, in code-point order.")
      .def(
          "put",
          [](cp::CloudStore& s, py::handle key, py::handle data, py::handle content_type, py::handle metadata) {
            return s.put(key, data, content_type, metadata);
          },
          py::arg("key"), py::arg("data"), py::arg("content_type") = "application/octet-stream",
          py::arg("metadata") = py::none(),
          "Stores data under key (with its user metadata, a dict of str) through the verification gate and a "
          "second round trip; returns its ObjectMeta.")
      .def("get", &cp::CloudStore::get, py::arg("key"), "The object's original bytes, or None.")
      .def("meta", &cp::CloudStore::meta, py::arg("key"), "The object's metadata record, or None.")
      .def("delete", [](cp::CloudStore& s, py::handle key) { return s.remove(key); }, py::arg("key"),
           "Removes the object; True when its container was removed.")
      .def(
          "reader_for",
          [](cp::CloudStore& s, py::handle key) {
            // The result is a pair even when there is no reader, so a caller can unpack it first
            // and test for None afterwards.
            cp::OpenedReader r = s.open_reader(key);
            return py::make_tuple(r.reader, r.names);
          },
          py::arg("key"), "(reader, column names) of a queryable object, memoised; (None, None) otherwise.");
}

void bind_sql(py::module_& m) {
  // SqlError is created before the functions that raise it are bound.
  cp::create_sql_error(m);
  py::module_ re = py::module_::import("re");
  // Under VERBOSE, unescaped white space outside a character class is ignored and an unescaped #
  // starts a comment. A change to TOKEN_PATTERN that must match either one has to escape it or put
  // it in a class.
  m.attr("_TOKEN") = re.attr("compile")(qz7::cloud::sql::TOKEN_PATTERN, re.attr("VERBOSE"));
  m.def("_tokenize", &cp::tokenize, py::arg("sql"), "The (kind, text) tokens of a statement.");
  m.def("_unquote_ident", &cp::unquote_ident, py::arg("t"), "The name an identifier token stands for.");
  m.def("_literal", &cp::literal, py::arg("kind"), py::arg("val"), "The value of a literal token.");
  m.def("parse_sql", &cp::parse_sql, py::arg("sql"), "(object, select list or None, conditions, limit or None).");
  m.def("_compile_pushdown", &cp::compile_pushdown, py::arg("conditions"), py::arg("resolve"),
        "The conditions merged into one predicate per column.");
  m.def("_num", &cp::is_num, py::arg("x"), "Whether x is an int or a float (never a bool).");
  m.def("_exact_ok", &cp::exact_ok, py::arg("cell"), py::arg("op"), py::arg("val"),
        "Whether the stored cell satisfies 'cell op val' exactly.");
}

void bind_service(py::module_& m) {
  // The constructor takes eight plain handles, so pybind11 checks no argument types and conversion
  // is left to CloudService itself. The fields are read-only for Python, yet each access reads the
  // member anew, so a change made by C++ code shows up on the next read.
  py::class_<cp::CloudService, std::shared_ptr<cp::CloudService>>(m, "CloudService",
                                                                  "The cloud service over one store.")
      .def(py::init<py::handle, py::handle, py::handle, py::handle, py::handle, py::handle, py::handle, py::handle>(),
           py::arg("root"), py::arg("bucket") = "qz7", py::arg("host") = "127.0.0.1", py::arg("port") = 0,
           py::arg("access_key") = py::none(), py::arg("secret_key") = py::none(), py::arg("sql_token") = py::none(),
           py::arg("region") = "us-east-1")
      .def_readonly("store", &cp::CloudService::store)
      .def_readonly("bucket", &cp::CloudService::bucket)
      .def_readonly("host", &cp::CloudService::host)
      .def_readonly("port", &cp::CloudService::port)
      .def_readonly("access_key", &cp::CloudService::access_key)
      .def_readonly("secret_key", &cp::CloudService::secret_key)
      .def_readonly("sql_token", &cp::CloudService::sql_token)
      .def_readonly("region", &cp::CloudService::region)
      .def_readonly("verifier", &cp::CloudService::verifier)
      .def_readonly("_httpd", &cp::CloudService::httpd)
      .def_readonly("_thread", &cp::CloudService::thread)
      .def("run_sql", &cp::CloudService::run_sql, py::arg("sql"),
           "Runs one statement of the SQL subset: {columns, rows, row_count, truncated, object, stats}.")
      .def("start", &cp::start_service,
           "Starts the HTTP service on a daemon thread; returns its base URL. A host other than 127.0.0.1, "
           "localhost and ::1 needs a key pair.")
      .def("stop", &cp::stop_service, "Ends the HTTP service (requests under way finish on their own).");
  // The lambda captures the module by value, which holds a counted reference, because the
  // parameter m does not outlive this function's caller. It is mutable so that the captured module
  // can be passed on as non-const.
  qz7::py::def_service_main(m, [m](py::object argv) mutable { cp::run_main(m, argv); },
                    "The qz7-cloud command line: serve ROOT [--bucket --host --port --access-key --secret-key "
                    "--sql-token --region].");
  qz7::py::def_tune_allocator(m, &qz7::http::tune_allocator_for_service);
}

}  // namespace

// Nothing in the body catches an exception, so the first step that fails, such as a missing import
// or a malformed limit, ends the load before any later name is set.
QZ7_MODULE(qz7_cloud, m) {
  m.doc() = "Cloud object store of verified containers, with a small SQL subset over stored tables.";
  // Both translators are registered before any function is bound, so no bound function can run
  // without them.
  qz7::readers::py::install_reader_error_translators();
  cp::install_sql_error_translator();

  // 1. Standard facilities.
  for (const char* name : {"json", "re", "tempfile", "os"}) py::module_::import(name);
  // 2. The modules this one is built on.
  m.attr("qz7") = py::module_::import("qz7");
  // Each name becomes an attribute of this module, fixed at load time. Rebinding it later in
  // iceberg_front does not change the one kept here.
  for (const char* name : {"parse_byte_range", "RangeNotSatisfiable"})
    m.attr(name) = qz7::py::import_name("iceberg_front", name);
  for (const char* name : {"SigV4Verifier", "_xml_error", "_csv_cell"})
    m.attr(name) = qz7::py::import_name("s3_front", name);
  // 3. Suffixes.
  m.attr("QZ7_SUFFIX") = std::string(qz7::cloud::QZ7_SUFFIX);
  // Both suffix attributes are copies of C++ constants. Assigning to them from Python does not
  // change the constants, and the default suffix of _path is taken from the constant.
  m.attr("META_SUFFIX") = std::string(qz7::cloud::META_SUFFIX);
  // 4-6. Limits.
  py::object put_mb = env_int("QZ7_CLOUD_MAX_PUT_MB", "512");
  // The setting is in units of 1048576 bytes: the default 512 becomes 536870912. The shift is done
  // on the Python integer, so a huge setting cannot overflow.
  m.attr("_MAX_PUT_BODY") = put_mb.attr("__lshift__")(20);
  // Unlike its two neighbours, this limit is fixed and has no environment setting.
  m.attr("_MAX_SQL_BODY") = 1048576;
  // Used as a plain count, without the shift applied to the body limit.
  m.attr("_MAX_SQL_ROWS") = env_int("QZ7_CLOUD_MAX_ROWS", "100000");
  // 7-9.
  bind_store(m);
  bind_sql(m);
  bind_service(m);
}

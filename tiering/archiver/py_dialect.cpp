// Connections from a DSN, and the dialect of a connection's driver.
#include "framework/pybridge/objects.h"
#include "framework/pybridge/stream_input.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "tiering/archiver/py_archiver.h"
#include "tiering/archiver/range_sql.h"

namespace qz7::py::archiver {

namespace {

using namespace pybind11::literals;

// Opens a database connection from a DSN and works out how SQL for that connection must be
// written. connect picks the driver by the DSN's scheme and takes text without a known scheme as a
// SQLite path. dialect_for goes the other way: it starts from the module path of the connection's
// class, looks up a paramstyle among loaded modules and builds a Dialect from it. It fetches that
// class from the Python module, so bind_dialect must have run first.
constexpr const char* kDialectDoc =
    "The few SQL details that differ across PEP-249 drivers: identifier quoting and the parameter "
    "placeholder, detected from the connection's driver module.";

struct Dialect {
  Dialect(py::object paramstyle, py::object quote) : q(std::move(quote)) {
    bool percent = false;
    // Both styles lead to "%s"; any other value, such as "qmark" or "numeric", leaves "?".
    for (const char* style : {"format", "pyformat"}) {
      const int eq = PyObject_RichCompareBool(paramstyle.ptr(), py::str(style).ptr(), Py_EQ);
      if (eq < 0) throw py::error_already_set();
      percent = percent || eq == 1;
    }
    ph = py::str(percent ? "%s" : "?");
  }

  py::str ident(py::handle name) const {
    const std::string n = require_text(name, "name");
    const std::string quote = require_text(q, "quote");
    // The check comes before quoting, so a refused name never reaches a statement.
    if (!identifier_allowed(n, quote)) throw ValueError("invalid identifier: " + repr_text(name));
    return py::str(quote_identifier(n, quote));
  }

  py::object q;
  py::str ph;
};

// The paramstyle a loaded module declares, if any.
py::object declared_paramstyle(const std::string& module_name) {
  // Looks only among modules already loaded and imports nothing; a None entry counts as not
  // loaded.
  PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), module_name.c_str());  // borrowed
  if (!mod || mod == Py_None) return py::object();
  // A missing paramstyle and one set to None both give a null object, which dialect_for tests to
  // keep searching.
  return py::getattr(py::handle(mod), "paramstyle", py::none()).is_none()
             ? py::object()
             : py::getattr(py::handle(mod), "paramstyle");
}

std::string class_module(py::handle conn) {
  return py::str(py::type::handle_of(conn).attr("__module__")).cast<std::string>();
}

}  // namespace

void bind_dialect(py::module_& m) {
  py::class_<Dialect>(m, "Dialect", kDialectDoc)
      .def(py::init<py::object, py::object>(), py::arg("paramstyle"), py::arg("quote") = "\"")
      .def_readonly("q", &Dialect::q, "The identifier quote character.")
      .def_readonly("ph", &Dialect::ph, "The parameter placeholder written into statements: '%s' or '?'.")
      .def("ident", &Dialect::ident, py::arg("name"),
           "The name enclosed in the quote character; ValueError 'invalid identifier: ...' for a name that "
           "holds the quote character or NUL.");
}

std::string driver_module(py::handle conn) {
  const std::string full = class_module(conn);
  // Without a dot, find gives npos and the whole path is returned.
  return full.substr(0, full.find('.'));
}

py::object dialect_for(py::handle conn) {
  const std::string full = class_module(conn);
  const std::string top = full.substr(0, full.find('.'));
  // The top-level module's paramstyle, else that of the longest loaded prefix of the
  // class's module path that declares one (mysql.connector: the package "mysql"
  // declares none, its "mysql.connector" does).
  py::object style = declared_paramstyle(top);
  // Each pass drops the last component: "mysql.connector.connection" is tried, then
  // "mysql.connector", and the loop ends at "mysql", already tried above. A prefix longer than top
  // still holds a dot, so rfind finds one.
  for (std::string prefix = full; !style && prefix.size() > top.size(); prefix.resize(prefix.rfind('.'))) {
    style = declared_paramstyle(prefix);
  }
  if (!style) style = py::str("qmark");
  const bool backtick = top == "mysql" || top == "pymysql" || top == "MySQLdb";
  py::object cls = archiver_module().attr("Dialect");
  return cls(style, py::str(backtick ? "`" : "\""));
}

py::object connect(py::handle dsn) {
  const std::string text = require_text(dsn, "dsn");
  auto starts = [&](std::string_view p) { return text.compare(0, p.size(), p) == 0; };
  if (starts("postgresql://") || starts("postgres://")) {
    return py::module_::import("psycopg").attr("connect")(dsn);
  }
  if (starts("mysql://")) {
    py::object driver;
    try {
      driver = py::module_::import("mysql.connector");
    } catch (py::error_already_set& e) {
      // Only a failed import moves on to pymysql; if that is missing too, its ImportError reaches
      // the caller.
      if (!e.matches(PyExc_ImportError)) throw;
      driver = py::module_::import("pymysql");
    }
    py::module_ parse = py::module_::import("urllib.parse");
    py::object url = parse.attr("urlsplit")(dsn);
    // User and password are written percent-encoded in a URL (an "@" or ":" in them
    // must be); the driver gets them decoded.
    auto decoded = [&](const char* field) {
      py::object v = url.attr(field);
      // An absent user or password stays None instead of going to unquote, which takes text.
      return v.is_none() ? v : parse.attr("unquote")(v);
    };
    py::object host = url.attr("hostname");
    py::object port = url.attr("port");
    // A URL without a port gives None; that and port 0 both become 3306.
    if (!truthy(port)) port = py::int_(3306);
    // The path "/shop" gives the database "shop"; a URL without a path gives an empty name.
    py::object database = url.attr("path").attr("lstrip")("/");
    return driver.attr("connect")("host"_a = host, "port"_a = port, "user"_a = decoded("username"),
                                  "password"_a = decoded("password"), "database"_a = database);
  }
  py::object path = py::reinterpret_borrow<py::object>(dsn).attr("replace")("sqlite://", "", 1);
  // SQLite reads its database at offsets: a pipe or a FIFO cannot be one.
  if (names_input_stream(path))
    throw py::value_error("a SQLite database is a file, not a stream (a pipe, a FIFO): " + text_of(path));
  return py::module_::import("sqlite3").attr("connect")(path);
}

}  // namespace qz7::py::archiver

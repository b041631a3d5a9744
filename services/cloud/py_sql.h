// Module qz7_cloud's SQL subset on Python objects: SqlError, the token functions,
// parse_sql, the pushdown compiler, the exact filter, and the statement runner.
//
// Link qz7_cloud_py. Every function needs the GIL; the runner releases it around
// the scan and the row filter.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "services/cloud/py_cloud_store.h"

namespace qz7::cloud::py {

namespace py = pybind11;

// Creates qz7_cloud.SqlError (base Exception) in m. Called once, by the module.
py::object create_sql_error(py::module_& m);

// Raises SqlError(message).
[[noreturn]] void raise_sql_error(const std::string& message);

// Registers, for the calling module, the translation of the parser's refusals to
// SqlError (the quoted part written by the interpreter's repr).
void install_sql_error_translator();

// _tokenize(sql): [(kind, text), ...].
py::list tokenize(py::handle sql);
// _unquote_ident(t).
py::str unquote_ident(py::handle t);
// _literal(kind, val): a str, an int or a float; SqlError for anything but a str or
// num token ("number out of range" for an integer of more than 4300 digits).
py::object literal(py::handle kind, py::handle val);
// parse_sql(sql): (object, select list or None, [(column, op, value), ...], limit or
// None); a limit beyond 64 bits saturates.
py::tuple parse_sql(py::handle sql);

// _compile_pushdown(conditions, resolve): {column index: (lo, hi) | ("=", value)} in
// the order the columns first appear. Numbers narrow a side to the tighter bound
// (compared by exact value); a text, or a text meeting a number, replaces it.
py::dict compile_pushdown(py::handle conditions, py::handle resolve);

// _num(x): an int or a float (subclasses too), never a bool.
bool is_num(py::handle x);

// _exact_ok(cell, op, val): the exact test of one stored cell (a Latin-1 text, one
// character per byte) against one condition. The cell is read by the CSV cell rule;
// a number val compares by exact value with a cell that reads as an integer (int()
// grammar) or else a double (float() grammar), and fails for any other cell; any
// other val compares as the UTF-8 bytes of str(val) with the cell's bytes.
bool exact_ok(py::handle cell, py::handle op, py::handle val);

// CloudService.run_sql: runs one statement against the store (see the binding file).
py::dict run_sql(CloudStore& store, py::handle sql);

}  // namespace qz7::cloud::py

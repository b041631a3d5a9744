// schema_of, attach_qz7 and the DuckDB demonstration.
#include <string>

#include "framework/pushdown/py_answer.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/stream_input.h"
#include "framework/pybridge/text.h"
#include "interop/duckdb/py_duckdb.h"

namespace qz7::py::duckdb {

using namespace pybind11::literals;

namespace {

const char* duckdb_type(py::handle archive_type) {
  const std::string t = text_of(archive_type);
  if (t == "int") return "BIGINT";
  return "VARCHAR";
}

// The DuckDB type of an Arrow type read_qz7 builds.
const char* duckdb_type_of_arrow(py::handle arrow_type) {
  const std::string t = text_of(py::str(arrow_type));
  if (t == "int64") return "BIGINT";
  if (t == "double") return "DOUBLE";
  if (t == "bool") return "BOOLEAN";
  if (t == "date32[day]") return "DATE";
  if (t == "timestamp[us]") return "TIMESTAMP";
  if (t == "timestamp[us, tz=UTC]") return "TIMESTAMP WITH TIME ZONE";
  if (t == "decimal128(38, 0)") return "DECIMAL(38,0)";
  return "VARCHAR";
}

}  // namespace

py::object runs_of(py::handle path, py::handle keeper, py::handle into, py::handle columns, py::handle where,
                   py::handle names, py::handle types) {
  py::object stream;
  try {
    stream = py::module_::import("qz7_duckdb")
                 .attr("_TableStream")(path, "columns"_a = columns, "where"_a = where, "names"_a = names,
                                       "types"_a = types);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
  if (stream.attr("_route")(keeper, into).equal(py::str("whole"))) return py::none();
  return stream;
}

py::list schema_of(py::handle path, py::handle names) {
  // One reader for the schema and the names: a large archive's reads only what they need.
  py::object reader = table_reader(path);
  py::object schema = reader.attr("schema");
  const int64_t n = clamp_int(schema[py::str("columns")]);
  py::object coltypes = schema[py::str("coltypes")];
  py::list name_list = truthy(names) ? column_names(names, n) : default_names(reader, n);
  reader = py::none();
  // The columns whose cells decide their type (every one but "int": a table's as its
  // CSV cells read, NDJSON records' as their values; all of NDJSON records of which
  // some are not structured rows) leave as their cells read: read_qz7 of those
  // columns tells.
  const bool records = text_of(schema[py::str("kind")]) == "qjson" &&
                       !schema[py::str("rows")].equal(schema[py::str("structured")]);
  auto by_cells = [&](py::handle archive_type) { return records || text_of(archive_type) != "int"; };
  py::list decided;
  for (int64_t i = 0; i < n; ++i)
    if (by_cells(coltypes[py::int_(i)])) decided.append(py::int_(i));
  py::object decoded;
  if (py::len(decided) > 0) {
    // A table larger than the budget lets read_qz7 read is typed a run of row groups at a time.
    py::object stream = runs_of(path, py::str("batches"), py::none(), decided, py::none(), py::none(), py::none());
    if (!stream.is_none())
      decoded = py::module_::import("pyarrow").attr("RecordBatchReader").attr("from_stream")(stream).attr("schema");
    else
      decoded = py::tuple(py::module_::import("qz7_duckdb").attr("read_qz7")(path, decided))[0].attr("schema");
  }
  py::list out;
  size_t d = 0;
  for (int64_t i = 0; i < n; ++i) {
    py::dict column;
    column["name"] = name_list[static_cast<size_t>(i)];
    py::object archive_type = coltypes[py::int_(i)];
    column["qz7_type"] = archive_type;
    column["duckdb_type"] = py::str(by_cells(archive_type)
                                        ? duckdb_type_of_arrow(decoded.attr("field")(py::int_(d++)).attr("type"))
                                        : duckdb_type(archive_type));
    out.append(column);
  }
  return out;
}

py::object attach_qz7(py::handle con, py::handle name, py::handle path, py::handle columns, py::handle where,
                      py::handle names, py::handle types) {
  // A table larger than the budget lets read_qz7 read is registered as a stream of its
  // record batches, a run of row groups each, which every query scans anew.
  py::object stream = runs_of(path, py::str("batches"), py::none(), columns, where, names, types);
  if (!stream.is_none()) {
    py::reinterpret_borrow<py::object>(con).attr("register")(name, stream);
    return stream.attr("_stats")();
  }
  py::object read = py::module_::import("qz7_duckdb").attr("read_qz7");
  std::vector<py::object> result =
      unpack_exact(read(path, "columns"_a = columns, "where"_a = where, "names"_a = names, "types"_a = types), 2);
  py::reinterpret_borrow<py::object>(con).attr("register")(name, result[0]);
  return result[1];
}

const std::string_view kUsage = "usage: qz7-tool qz7_duckdb <file.qz7> [SQL]";

int duckdb_main(py::handle argv) {
  py::list args = cli_args(argv);
  if (args.empty()) {
    print_out(kUsage);
    return 2;
  }
  py::module_ duckdb = py::module_::import("duckdb");
  py::object self = py::module_::import("qz7_duckdb");
  // An archive read from a stream (a pipe, a FIFO, /dev/stdin) is read once, into a copy
  // that the schema and the table read at their offsets.
  StreamInputs streams;
  py::object path = streams.once(args[0]);
  py::object schema = self.attr("schema_of")(path);
  print_out("schema: " + text_of(py::module_::import("json").attr("dumps")(schema, "indent"_a = 0)));
  py::object con = duckdb.attr("connect")();
  py::object stats = self.attr("attach_qz7")(con, "t", path);
  py::object sql = args.size() > 1 ? py::object(args[1]) : py::object(py::str("SELECT count(*) FROM t"));
  py::object rows = con.attr("execute")(sql).attr("fetchall")();
  print_out(text_of(rows));
  // Rows stored verbatim are not in the table t: the answer says so.
  pushdown::py::print_not_searched(stats);
  return 0;
}

}  // namespace qz7::py::duckdb

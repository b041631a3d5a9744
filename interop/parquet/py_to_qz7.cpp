// _read_table and to_qz7: a Parquet or ORC file to a queryable archive and its sidecar.
#include <string>

#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/run_scratch.h"
#include "interop/parquet/bridge_paths.h"
#include "interop/parquet/sidecar_text.h"
#include "py_bridge.h"

namespace qz7::py::parquet {

using namespace pybind11::literals;
using qz7::parquet::default_archive_path;
using qz7::parquet::is_orc_path;
using qz7::parquet::kSidecarSuffix;

py::str path_text(py::handle path) {
  PyObject* p = PyOS_FSPath(path.ptr());
  if (!p) throw py::error_already_set();
  py::object obj = py::reinterpret_steal<py::object>(p);
  if (!PyUnicode_Check(p)) {
    PyErr_Format(PyExc_TypeError, "expected a str path, not %.200s", Py_TYPE(p)->tp_name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::str>(obj);
}

py::str concat(py::handle a, py::handle b) {
  PyObject* s = PyUnicode_Concat(a.ptr(), b.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

namespace {

// The file opened as a local file: a path is never resolved as a URI (s3://...) or
// read as a folder of files.
py::object open_local(py::handle path) { return py::module_::import("pyarrow").attr("OSFile")(path, "r"); }

// The entries of cluster_by that are not column names, in order, with repeats.
py::list missing_columns(py::handle table, py::handle cluster_by) {
  py::object names = table.attr("column_names");
  py::list missing;
  for (py::handle name : py::reinterpret_borrow<py::iterable>(cluster_by)) {
    const int found = PySequence_Contains(names.ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    if (!found) missing.append(name);
  }
  return missing;
}

// The typed sidecar text: names and Arrow type texts in column order, the row count,
// no header, and the sort keys (None without a sort), in json.dumps' default form.
std::string sidecar_text(py::handle table, py::handle cluster_by, bool sorted) {
  py::list columns;
  for (py::handle field : table.attr("schema")) {
    py::dict column;
    column["name"] = field.attr("name");
    column["type"] = py::str(field.attr("type"));
    columns.append(column);
  }
  py::dict doc;
  doc["columns"] = columns;
  doc["rows"] = table.attr("num_rows");
  doc["header"] = py::bool_(false);
  doc["cluster_by"] = sorted ? py::object(py::list(py::reinterpret_borrow<py::object>(cluster_by))) : py::object(py::none());
  return py::module_::import("json").attr("dumps")(doc).cast<std::string>();
}

// The table as the CSV renders it: every timestamp column with a time zone cast to
// the same instants in UTC (the values stay, only the zone changes). The writer then
// renders them with a "Z": an offset of whole seconds (local mean time before the
// zones were standardised) would otherwise be cut to minutes, and the text would
// depend on the zone database of the machine. The sidecar keeps the source's zone.
py::object utc_rendition(py::object table) {
  py::module_ pa = py::module_::import("pyarrow");
  py::object is_timestamp = py::module_::import("pyarrow.types").attr("is_timestamp");
  py::object schema = table.attr("schema");
  const size_t n = py::len(schema);
  for (size_t i = 0; i < n; ++i) {
    py::object field = schema[py::int_(i)];
    py::object type = field.attr("type");
    if (!py::bool_(is_timestamp(type)) || type.attr("tz").is_none()) continue;
    py::object utc = pa.attr("timestamp")(type.attr("unit"), "tz"_a = "UTC");
    table = table.attr("set_column")(i, field.attr("with_type")(utc), table.attr("column")(i).attr("cast")(utc));
  }
  return table;
}

}  // namespace

py::object read_table(py::handle path) {
  py::module_ parquet = py::module_::import("pyarrow.parquet");
  py::module_ orc = py::module_::import("pyarrow.orc");
  py::str p = path_text(path);
  const bool as_orc = is_orc_path(fs_path(p));
  py::object file = open_local(p);
  py::object table = (as_orc ? orc : parquet).attr("read_table")(file);
  file.attr("close")();
  return table;
}

py::dict to_qz7(py::handle src, py::handle out, py::handle row_group, py::handle cluster_by) {
  py::module_::import("pyarrow");
  py::module_ csv = py::module_::import("pyarrow.csv");
  py::str source = path_text(src);
  const std::string source_file = fs_path(source);
  py::str archive = out.is_none() ? fs_str(default_archive_path(source_file)) : path_text(out);
  py::str sidecar = concat(archive, py::str(std::string(kSidecarSuffix)));
  const std::string archive_file = fs_path(archive), sidecar_file = fs_path(sidecar);
  // The conversion would replace the very file it reads.
  if (same_file(source_file, archive_file) || same_file(source_file, sidecar_file))
    throw ValueError("refusing to write the archive over its own source: " + text_of(source));

  py::object table = read_table(source);
  const bool sorted = py::bool_(py::reinterpret_borrow<py::object>(cluster_by));
  if (sorted) {
    py::list missing = missing_columns(table, cluster_by);
    if (!missing.empty()) throw ValueError("cluster_by columns not in table: " + text_of(py::repr(missing)));
    py::list keys;
    for (py::handle name : py::reinterpret_borrow<py::iterable>(cluster_by)) keys.append(py::make_tuple(name, "ascending"));
    table = table.attr("sort_by")(keys);
  }

  {
    // Removed when this block is left, by an error or a request to end the process too.
    RunTempFile rendition(temp_dir(), ".parqcsv");
    rendition.close();
    py::str rendition_path = fs_str(rendition.path());
    csv.attr("write_csv")(utc_rendition(table), rendition_path, csv.attr("WriteOptions")("include_header"_a = false));
    // The writer quotes every text value: cells are split quote-aware, so a text
    // holding the delimiter stays one cell that queries see. The rendition has no
    // header row: its first line is data whatever it holds.
    py::module_::import("qz7").attr("compress")("qcolumnar", rendition_path, archive, "preset"_a = 9,
                                                "quote_aware"_a = true, "row_group"_a = row_group,
                                                "keep_queryable"_a = true, "header"_a = false);
  }

  write_file_atomic(sidecar_file, sidecar_text(table, cluster_by, sorted));

  const auto source_bytes = static_cast<long long>(file_size(source_file));
  const auto archive_bytes = static_cast<long long>(file_size(archive_file));
  py::dict result;
  result["rows"] = table.attr("num_rows");
  result["cols"] = table.attr("num_columns");
  result["source_bytes"] = py::int_(source_bytes);
  result["qz7"] = py::int_(archive_bytes);
  result["ratio"] = archive_bytes == 0 ? py::object(py::int_(0))
                                       : py::object(py::float_(static_cast<double>(source_bytes) /
                                                               static_cast<double>(archive_bytes)));
  result["out"] = archive;
  result["schema_path"] = sidecar;
  return result;
}

}  // namespace qz7::py::parquet

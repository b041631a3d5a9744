// from_qz7 and _type_from_str: an archive back to its CSV or to a typed Arrow table.
#include <optional>
#include <string>

#include "framework/pybridge/io.h"
#include "framework/support/file_io.h"
#include "py_bridge.h"

namespace qz7::py::parquet {

using namespace pybind11::literals;

namespace {

// The sidecar type texts with an exact mapping, and the pyarrow constructor of each.
constexpr std::pair<const char*, const char*> kExactTypes[] = {
    {"int8", "int8"},         {"int16", "int16"},     {"int32", "int32"},
    {"int64", "int64"},       {"uint8", "uint8"},     {"uint16", "uint16"},
    {"uint32", "uint32"},     {"uint64", "uint64"},   {"float", "float32"},
    {"double", "float64"},    {"halffloat", "float16"}, {"string", "string"},
    {"large_string", "large_string"}, {"bool", "bool_"}, {"date32[day]", "date32"},
    {"date64[ms]", "date64"},
};

bool is_false(py::handle v) { return v.ptr() == Py_False; }

// A table without rows with the sidecar's columns; a type without a mapping reads as
// string, as the reader would infer for an empty column.
py::object empty_table(py::module_& pa, const py::list& names, const py::dict& types) {
  py::list fields;
  for (py::handle name : names)
    fields.append(pa.attr("field")(name, types.contains(name) ? py::object(types[name]) : pa.attr("string")()));
  return pa.attr("schema")(fields).attr("empty_table")();
}

// The table with every column named in halves cast to a 16-bit float.
py::object narrow_halves(py::object table, const py::list& halves) {
  if (halves.empty()) return table;
  py::module_ pa = py::module_::import("pyarrow");
  py::object half = pa.attr("float16")();
  py::list names = table.attr("column_names");
  for (size_t i = 0; i < names.size(); ++i) {
    if (!halves.contains(names[i])) continue;
    py::object column = table.attr("column")(i).attr("cast")(half);
    table = table.attr("set_column")(i, pa.attr("field")(names[i], half), column);
  }
  return table;
}

}  // namespace

py::object type_from_str(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) {
    PyErr_Format(PyExc_TypeError, "a type text must be str, not %.200s", Py_TYPE(s.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::module_ pa = py::module_::import("pyarrow");
  py::str text = py::reinterpret_borrow<py::str>(s);
  for (const auto& [name, ctor] : kExactTypes)
    if (text.equal(py::str(name))) return pa.attr(ctor)();
  if (!py::bool_(text.attr("startswith")("timestamp[")) || !py::bool_(text.attr("endswith")("]")))
    return py::none();
  // "timestamp[us]", or "timestamp[us, tz=Europe/Paris]" for a column with a zone.
  py::list parts = text[py::slice(10, -1, 1)].attr("split")(",", 1);
  py::object unit = parts[0].attr("strip")();
  bool known = false;
  for (const char* u : {"s", "ms", "us", "ns"}) known = known || unit.equal(py::str(u));
  if (!known) return py::none();
  if (parts.size() == 2) {
    py::object rest = parts[1].attr("strip")();
    if (py::bool_(rest.attr("startswith")("tz="))) {
      py::object zone = rest[py::slice(3, PY_SSIZE_T_MAX, 1)].attr("strip")();
      if (py::bool_(zone)) return pa.attr("timestamp")(unit, "tz"_a = zone);
    }
  }
  return pa.attr("timestamp")(unit);
}

py::object from_qz7(py::handle qz7_path, py::handle out, py::handle as_table) {
  const bool table_form = py::bool_(py::reinterpret_borrow<py::object>(as_table));
  std::optional<TempFile> temporary;  // removes itself on every way out
  py::object csv_path;
  if (out.is_none() && table_form) {
    temporary.emplace(temp_dir(), "tmp", ".qz7csv");
    temporary->close();
    csv_path = fs_str(temporary->path());
  } else if (out.is_none()) {
    csv_path = concat(path_text(qz7_path), py::str(".csv"));
  } else {
    csv_path = py::reinterpret_borrow<py::object>(out);
  }

  py::module_::import("qz7").attr("decompress")(qz7_path, csv_path);
  if (!table_form) return csv_path;

  py::module_ pa = py::module_::import("pyarrow");
  py::module_ csv = py::module_::import("pyarrow.csv");
  py::object schema = load_schema(qz7_path);
  py::object read_options = py::none(), parse_options = py::none(), convert_options = py::none();
  py::dict types;   // column name -> Arrow type, from the sidecar
  py::list halves;  // names of the 16-bit float columns among them
  if (py::bool_(schema)) {
    // "header" false: the CSV is to_qz7's rendition, every row data, the names only
    // in the sidecar.
    const bool headerless = is_false(schema.attr("get")("header"));
    py::object columns = schema["columns"];
    py::list names;
    if (headerless) {
      for (py::handle column : columns) names.append(column["name"]);
      read_options = csv.attr("ReadOptions")("column_names"_a = names);
      // Line breaks inside quoted values, and the empty line of a one-column row
      // holding null, are data.
      parse_options = csv.attr("ParseOptions")("newlines_in_values"_a = true, "ignore_empty_lines"_a = false);
    }
    for (py::handle column : columns) {
      py::object type = type_from_str(column["type"]);
      if (!type.is_none()) types[column["name"]] = type;
    }
    // The reader converts no text to a 16-bit float: those columns are read as 64-bit
    // floats, which hold every such value and its exact text, and narrowed afterwards.
    py::object half = pa.attr("float16")();
    py::dict reader_types;
    for (auto [name, type] : types) {
      const bool narrow = type.equal(half);
      if (narrow) halves.append(name);
      reader_types[name] = narrow ? pa.attr("float64")() : py::reinterpret_borrow<py::object>(type);
    }
    if (headerless) {
      // The writer renders null as an empty unquoted field and nothing else that way:
      // every text value is quoted, so "" stays "", and "nan" or "NA" stay values.
      convert_options = csv.attr("ConvertOptions")("column_types"_a = reader_types,
                                                   "null_values"_a = py::make_tuple(""),
                                                   "strings_can_be_null"_a = true,
                                                   "quoted_strings_can_be_null"_a = false);
      if (file_size(fs_path(csv_path)) == 0) return empty_table(pa, names, types);
    } else if (!types.empty()) {
      convert_options = csv.attr("ConvertOptions")("column_types"_a = reader_types);
    }
  }
  py::object source = pa.attr("OSFile")(csv_path, "r");
  py::object table = csv.attr("read_csv")(source, "read_options"_a = read_options, "parse_options"_a = parse_options,
                                          "convert_options"_a = convert_options);
  source.attr("close")();
  return narrow_halves(table, halves);
}

}  // namespace qz7::py::parquet

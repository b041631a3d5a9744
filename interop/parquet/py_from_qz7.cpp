// from_qz7 and _type_from_str: an archive back to its CSV or to a typed Arrow table.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "framework/container/probes.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/run_scratch.h"
#include "interop/parquet/sidecar_text.h"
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

// The type the CSV reader converts a column of type to: the type itself, or where the
// reader has no conversion of its own one that keeps every value exactly, cast to
// type afterwards: a 64-bit float for a 16-bit one, the text of a decimal other than
// a 128-bit one.
py::object reader_type(py::module_& pa, py::handle type) {
  py::module_ types = py::module_::import("pyarrow.types");
  if (py::bool_(types.attr("is_float16")(type))) return pa.attr("float64")();
  if (py::bool_(types.attr("is_decimal")(type)) && !py::bool_(types.attr("is_decimal128")(type)))
    return pa.attr("string")();
  return py::reinterpret_borrow<py::object>(type);
}

// The table with every column named in narrowed cast to the type given there.
py::object narrow_columns(py::object table, const py::dict& narrowed) {
  if (narrowed.empty()) return table;
  py::module_ pa = py::module_::import("pyarrow");
  py::list names = table.attr("column_names");
  for (size_t i = 0; i < names.size(); ++i) {
    if (!narrowed.contains(names[i])) continue;
    py::object type = narrowed[names[i]];
    py::object column = table.attr("column")(i).attr("cast")(type);
    table = table.attr("set_column")(i, pa.attr("field")(names[i], type), column);
  }
  return table;
}

// Whether the archive is a queryable table (codec 7) that records how its cells are
// read, or holds queryable NDJSON records (codec 8).
bool queryable(py::handle qz7_path) {
  py::module_ readers = py::module_::import("qz7reader");
  py::object reader;
  try {
    reader = readers.attr("QZ7Reader")(qz7_path);
  } catch (py::error_already_set& e) {
    if (e.matches(readers.attr("NotQueryable"))) return false;
    throw;
  }
  py::object meta = reader.attr("_meta");
  const bool records = py::str(reader.attr("kind")).equal(py::str("qjson"));
  const bool table = py::str(reader.attr("kind")).equal(py::str("qcolumnar")) && PyDict_Check(meta.ptr()) &&
                     py::dict(meta).contains("cells");
  return records || table;
}

// The archive as a typed table when it is queryable: the table every export makes of
// it (qz7_duckdb.read_qz7: typed and filled as a SQL engine reads the file, named as
// the exports name the columns); a null object for any other archive.
py::object queryable_table(py::handle qz7_path) {
  if (!queryable(qz7_path)) return py::object();
  return py::tuple(py::module_::import("qz7_duckdb").attr("read_qz7")(qz7_path))[0];
}

// Runs close() of a writer whose scope a failure is leaving: the failure goes on,
// whatever the close says.
void close_after_failure(py::handle writer) {
  try {
    writer.attr("close")();
  } catch (py::error_already_set&) {
  }
}

// The column names c0, c1, ... of a table read without names.
py::object generated_names(py::object table) {
  py::list names;
  const size_t n = py::len(table.attr("column_names"));
  for (size_t i = 0; i < n; ++i) names.append(py::str("c" + std::to_string(i)));
  return table.attr("rename_columns")(names);
}

// "decimal128(38, 9)" (the Arrow text of a decimal type): the constructor's name with
// the precision and scale, or nullopt for any other text.
struct DecimalText {
  const char* ctor;
  int precision, scale;
};
std::optional<DecimalText> decimal_text(std::string_view t) {
  static constexpr const char* kWidths[] = {"decimal32", "decimal64", "decimal128", "decimal256"};
  for (const char* ctor : kWidths) {
    const std::string_view head = ctor;
    if (t.substr(0, head.size()) != head || t.size() <= head.size() || t[head.size()] != '(') continue;
    const char* p = t.data() + head.size() + 1;
    const char* end = t.data() + t.size();
    DecimalText d{ctor, 0, 0};
    auto [q, e1] = std::from_chars(p, end, d.precision);
    if (e1 != std::errc() || end - q < 2 || q[0] != ',' || q[1] != ' ') return std::nullopt;
    auto [r, e2] = std::from_chars(q + 2, end, d.scale);
    if (e2 != std::errc() || r + 1 != end || *r != ')') return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// Refuses, with a ValueError naming what it holds, an archive that holds no table
// and has no sidecar (which only a table's conversion writes).
void refuse_non_table(py::handle qz7_path) {
  std::optional<std::string> contents;
  {
    const std::string path = fs_path(qz7_path);
    py::gil_scoped_release nogil;
    contents = container::non_table_contents(path);
  }
  if (!contents || has_sidecar(qz7_path)) return;
  throw ValueError(text_of(path_text(qz7_path)) + " holds " + *contents +
                   ", not a table: the Parquet bridge converts tables only (decompress it to get the file back)");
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
  if (py::bool_(text.attr("startswith")("decimal"))) {
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!utf8) {
      PyErr_Clear();  // lone surrogates: no type's text
      return py::none();
    }
    const auto d = decimal_text(std::string_view(utf8, static_cast<size_t>(n)));
    return d ? pa.attr(d->ctor)(d->precision, d->scale) : py::none();
  }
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
  refuse_non_table(qz7_path);
  std::optional<RunTempFile> temporary;  // removes itself on every way out
  py::object csv_path;
  if (out.is_none() && table_form) {
    temporary.emplace(temp_dir(), ".qz7csv");
    temporary->close();
    csv_path = fs_str(temporary->path());
  } else if (out.is_none()) {
    csv_path = concat(path_text(qz7_path), py::str(".csv"));
  } else {
    csv_path = py::reinterpret_borrow<py::object>(out);
  }
  // The archive and its sidecar are read: neither is ever written over.
  refuse_output_over_input(qz7_path, csv_path);
  refuse_output_over_input(concat(path_text(qz7_path), py::str(std::string(qz7::parquet::kSidecarSuffix))), csv_path);

  py::module_::import("qz7").attr("decompress")(qz7_path, csv_path);
  if (!table_form) return csv_path;

  py::module_ pa = py::module_::import("pyarrow");
  py::module_ csv = py::module_::import("pyarrow.csv");
  py::object schema = load_schema(qz7_path);
  py::object read_options = py::none(), parse_options = py::none(), convert_options = py::none();
  py::dict types;     // column name -> Arrow type, from the sidecar
  py::dict narrowed;  // column name -> its type, for the columns read as another type
  const bool named = py::bool_(schema);
  // Without a sidecar, a queryable table leaves as every other export of it does, its
  // own header decision naming the columns; any other archive's lines are rows with
  // generated names.
  if (!named) {
    if (py::object table = queryable_table(qz7_path)) return table;
    read_options = csv.attr("ReadOptions")("autogenerate_column_names"_a = true);
  } else {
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
    // Types the reader cannot convert text to are read as a type that keeps every
    // value exactly (reader_type) and cast to their own afterwards.
    py::dict reader_types;
    for (auto [name, type] : types) {
      py::object as_read = reader_type(pa, type);
      if (!as_read.is(type)) narrowed[name] = type;
      reader_types[name] = as_read;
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
  if (!named) return generated_names(table);
  return narrow_columns(table, narrowed);
}

void write_parquet(py::handle qz7_path, py::handle out) {
  refuse_non_table(qz7_path);
  py::module_ pq = py::module_::import("pyarrow.parquet");
  // The estimate's refusal of a table of which not even a run fits: the table is still
  // made whole when that turns out to fit, else this is the failure.
  std::optional<py::error_already_set> refusal;
  if (!py::bool_(load_schema(qz7_path)) && queryable(qz7_path)) {
    py::object stream = py::none();
    try {
      stream = py::module_::import("qz7_duckdb").attr("_runs_of")(qz7_path, "batches");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_MemoryError)) throw;
      refusal.emplace(std::move(e));
    }
    if (!stream.is_none()) {
      // Larger than the budget lets it be read whole: a run of row groups at a time,
      // each written before the next is decoded.
      py::object batches = py::module_::import("pyarrow").attr("RecordBatchReader").attr("from_stream")(stream);
      py::object writer = pq.attr("ParquetWriter")(out, batches.attr("schema"));
      try {
        for (py::handle batch : batches) writer.attr("write_batch")(batch);
      } catch (...) {
        close_after_failure(writer);
        throw;
      }
      writer.attr("close")();
      return;
    }
  }
  try {
    pq.attr("write_table")(from_qz7(qz7_path, py::none(), py::bool_(true)), out);
  } catch (py::error_already_set& e) {
    if (refusal && is_resource_failure(e)) throw *refusal;
    throw;
  } catch (const std::exception& e) {
    if (refusal && is_resource_failure(e)) throw *refusal;
    throw;
  }
}

}  // namespace qz7::py::parquet

// from_qz7 and _type_from_str: an archive back to its CSV or to a typed Arrow table.
#include <algorithm>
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

namespace {

// How the CSV of an archive reads as its table: the options of the CSV reader and what
// follows the read, from the sidecar (named) or without one (columns c0, c1, ...).
// block_size: the reader's block, when not its default.
struct CsvReading {
  bool named = false;       // a sidecar names the columns
  bool headerless = false;  // the sidecar's "header" false: to_qz7's rendition
  py::list names;           // headerless: the sidecar's names, in order
  py::dict types;           // column name -> its Arrow type, from the sidecar
  py::dict reader_types;    // column name -> the type the reader converts it to
  py::dict narrowed;        // column name -> its type, for the columns read as another type
  py::object read_options = py::none(), parse_options = py::none();

  // The reader's conversion options: the given column types, the columns given only,
  // null as to_qz7's rendition writes it.
  py::object convert_options(py::handle column_types, py::handle include = py::none()) const {
    py::module_ csv = py::module_::import("pyarrow.csv");
    py::dict kwargs;
    if (!include.is_none()) kwargs["include_columns"] = include;
    if (headerless) {
      // The writer renders null as an empty unquoted field and nothing else that way:
      // every text value is quoted, so "" stays "", and "nan" or "NA" stay values.
      kwargs["column_types"] = column_types;
      kwargs["null_values"] = py::make_tuple("");
      kwargs["strings_can_be_null"] = true;
      kwargs["quoted_strings_can_be_null"] = false;
    } else if (py::len(column_types) > 0) {
      kwargs["column_types"] = column_types;
    } else if (include.is_none()) {
      return py::none();
    }
    return csv.attr("ConvertOptions")(**kwargs);
  }
};

CsvReading csv_reading(py::object schema, std::optional<int64_t> block_size) {
  py::module_ pa = py::module_::import("pyarrow");
  py::module_ csv = py::module_::import("pyarrow.csv");
  CsvReading r;
  r.named = py::bool_(schema);
  py::dict read_kwargs;
  if (block_size) read_kwargs["block_size"] = *block_size;
  if (!r.named) {
    read_kwargs["autogenerate_column_names"] = true;
    r.read_options = csv.attr("ReadOptions")(**read_kwargs);
    return r;
  }
  // "header" false: the CSV is to_qz7's rendition, every row data, the names only in
  // the sidecar.
  r.headerless = is_false(schema.attr("get")("header"));
  py::object columns = schema["columns"];
  if (r.headerless) {
    for (py::handle column : columns) r.names.append(column["name"]);
    read_kwargs["column_names"] = r.names;
    // Line breaks inside quoted values, and the empty line of a one-column row holding
    // null, are data.
    r.parse_options = csv.attr("ParseOptions")("newlines_in_values"_a = true, "ignore_empty_lines"_a = false);
  }
  if (!read_kwargs.empty()) r.read_options = csv.attr("ReadOptions")(**read_kwargs);
  for (py::handle column : columns) {
    py::object type = type_from_str(column["type"]);
    if (!type.is_none()) r.types[column["name"]] = type;
  }
  // Types the reader cannot convert text to are read as a type that keeps every value
  // exactly (reader_type) and cast to their own afterwards.
  for (auto [name, type] : r.types) {
    py::object as_read = reader_type(pa, type);
    if (!as_read.is(type)) r.narrowed[name] = type;
    r.reader_types[name] = as_read;
  }
  return r;
}

// The CSV at csv_path read whole as r says.
py::object read_whole_csv(const CsvReading& r, py::handle csv_path) {
  py::module_ csv = py::module_::import("pyarrow.csv");
  py::object source = py::module_::import("pyarrow").attr("OSFile")(csv_path, "r");
  py::object table = csv.attr("read_csv")(source, "read_options"_a = r.read_options, "parse_options"_a = r.parse_options,
                                          "convert_options"_a = r.convert_options(r.reader_types));
  source.attr("close")();
  if (!r.named) return generated_names(table);
  return narrow_columns(table, r.narrowed);
}

}  // namespace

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

  py::object schema = load_schema(qz7_path);
  // Without a sidecar, a queryable table leaves as every other export of it does, its
  // own header decision naming the columns; any other archive's lines are rows with
  // generated names.
  if (!py::bool_(schema))
    if (py::object table = queryable_table(qz7_path)) return table;
  const CsvReading r = csv_reading(schema, std::nullopt);
  if (r.headerless && file_size(fs_path(csv_path)) == 0) {
    py::module_ pa = py::module_::import("pyarrow");
    return empty_table(pa, r.names, r.types);
  }
  return read_whole_csv(r, csv_path);
}

namespace {

// The CSV of a Parquet file made from an archive is read this many bytes at a time:
// each block's rows are one row group of the file, whatever the room.
constexpr int64_t PARQUET_CSV_BLOCK = int64_t{16} << 20;
// Column types the CSV reader infers are learnt over the whole file, as many columns
// a pass as hold about this much of it (the columns taken to share the file evenly; a
// column at a time at least): the type of a column depends on its own cells alone.
constexpr uint64_t INFER_TOGETHER_BYTES = uint64_t{64} << 20;

// Writes the batches of reader to out, each one row group of its own: the file's layout
// follows the batches alone. rename: the names the file gives the columns (None: the
// batches' own); narrowed: columns cast to another type on the way.
void write_batches(py::handle reader, py::handle out, py::handle rename, const py::dict& narrowed) {
  py::module_ pa = py::module_::import("pyarrow");
  py::module_ pq = py::module_::import("pyarrow.parquet");
  py::object schema = reader.attr("schema");
  py::list names = schema.attr("names");
  py::list fields;
  for (size_t i = 0; i < names.size(); ++i) {
    py::object field = schema.attr("field")(i);
    if (narrowed.contains(names[i])) field = field.attr("with_type")(narrowed[names[i]]);
    if (!rename.is_none()) field = field.attr("with_name")(rename[py::int_(i)]);
    fields.append(field);
  }
  py::object written = pa.attr("schema")(fields);
  py::object writer = pq.attr("ParquetWriter")(out, written);
  try {
    for (py::handle batch : reader) {
      const int64_t rows = py::cast<int64_t>(batch.attr("num_rows"));
      if (rows == 0) continue;
      py::list arrays;
      for (size_t i = 0; i < names.size(); ++i) {
        py::object column = batch.attr("column")(i);
        if (narrowed.contains(names[i])) column = column.attr("cast")(narrowed[names[i]]);
        arrays.append(column);
      }
      writer.attr("write_batch")(pa.attr("RecordBatch").attr("from_arrays")(arrays, "schema"_a = written),
                                 "row_group_size"_a = rows);
    }
  } catch (...) {
    close_after_failure(writer);
    throw;
  }
  writer.attr("close")();
}

// The types the CSV reader infers for the columns of csv_path that r gives none, over
// every row: name -> type.
py::dict inferred_types(const CsvReading& r, py::handle csv_path, const py::list& names) {
  py::module_ csv = py::module_::import("pyarrow.csv");
  py::list unknown;
  for (py::handle name : names)
    if (!r.reader_types.contains(name)) unknown.append(name);
  py::dict out;
  if (unknown.empty()) return out;
  const uint64_t size = std::max<uint64_t>(1, file_size(fs_path(csv_path)));
  const size_t together = static_cast<size_t>(std::max<uint64_t>(
      1, std::min<uint64_t>(py::len(unknown), INFER_TOGETHER_BYTES * py::len(names) / size)));
  for (size_t first = 0; first < py::len(unknown); first += together) {
    const py::list pass = unknown[py::slice(first, first + together, 1)];
    py::object source = py::module_::import("pyarrow").attr("OSFile")(csv_path, "r");
    py::object table = csv.attr("read_csv")(source, "read_options"_a = r.read_options,
                                            "parse_options"_a = r.parse_options,
                                            "convert_options"_a = r.convert_options(py::dict(), pass));
    source.attr("close")();
    for (py::handle name : pass) out[name] = table.attr("schema").attr("field")(name).attr("type");
  }
  return out;
}

// The Parquet file of an archive that holds its table as CSV text (a sidecar's, or a
// table that records no cells): the CSV decompressed to a temporary, then read a block
// at a time, each block a row group, with every column's type decided over the whole
// file before the first block.
void write_csv_parquet(py::handle qz7_path, py::handle out, py::object schema) {
  RunTempFile temporary(temp_dir(), ".qz7csv");  // removes itself on every way out
  temporary.close();
  py::object csv_path = fs_str(temporary.path());
  py::module_::import("qz7").attr("decompress")(qz7_path, csv_path, "quiet"_a = true);
  CsvReading r = csv_reading(schema, PARQUET_CSV_BLOCK);
  if (file_size(fs_path(csv_path)) == 0) {
    // Nothing to read a block at a time: the table of no rows, or the reader's refusal.
    py::module_ pa = py::module_::import("pyarrow");
    py::object table = r.headerless ? empty_table(pa, r.names, r.types) : read_whole_csv(r, csv_path);
    py::module_::import("pyarrow.parquet").attr("write_table")(table, out);
    return;
  }
  py::module_ csv = py::module_::import("pyarrow.csv");
  auto open = [&](py::handle column_types) {
    return csv.attr("open_csv")(py::module_::import("pyarrow").attr("OSFile")(csv_path, "r"),
                                "read_options"_a = r.read_options, "parse_options"_a = r.parse_options,
                                "convert_options"_a = r.convert_options(column_types));
  };
  py::list names;
  {
    py::object first = open(r.reader_types);
    names = first.attr("schema").attr("names");
    first.attr("close")();
  }
  py::dict column_types = r.reader_types;
  for (auto [name, type] : inferred_types(r, csv_path, names)) column_types[name] = type;
  py::object rename = py::none();
  if (!r.named) {
    py::list generated;
    for (size_t i = 0; i < names.size(); ++i) generated.append(py::str("c" + std::to_string(i)));
    rename = generated;
  }
  py::object reader = open(column_types);
  try {
    write_batches(reader, out, rename, r.narrowed);
  } catch (...) {
    close_after_failure(reader);
    throw;
  }
  reader.attr("close")();
}

}  // namespace

void write_parquet(py::handle qz7_path, py::handle out) {
  refuse_non_table(qz7_path);
  py::object schema = load_schema(qz7_path);
  if (py::bool_(schema) || !queryable(qz7_path)) {
    write_csv_parquet(qz7_path, out, schema);
    return;
  }
  // A queryable table: a row group of the archive at a time, each one row group of the
  // file, so that the file is the same whatever the room (a MemoryError naming the
  // table's size and the budget when not even the largest group fits).
  py::object stream = py::module_::import("qz7_duckdb").attr("_TableStream")(qz7_path);
  stream.attr("_route")("groups");
  py::object batches = py::module_::import("pyarrow").attr("RecordBatchReader").attr("from_stream")(stream);
  write_batches(batches, out, py::none(), py::dict());
}

}  // namespace qz7::py::parquet

#include "query/py_extract.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/qjson/layout.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/io.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/schema_sidecar.h"
#include "framework/support/run_scratch.h"
#include "query/csv_records.h"
#include "query/json_records.h"

namespace qz7::py {

namespace {

using namespace pybind11::literals;

std::string_view bytes_view(PyObject* b) {
  if (!PyBytes_Check(b)) throw TypeError("a header record is bytes");
  return {PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))};
}

// The bytes a cell stands for in the staging file. keep holds any object the view
// points into.
std::string_view cell_bytes(PyObject* cell, std::vector<py::object>& keep) {
  if (cell == Py_None) return {};
  if (!PyUnicode_Check(cell)) {
    keep.push_back(py::reinterpret_steal<py::object>(PyObject_Str(cell)));
    if (!keep.back()) throw py::error_already_set();
    cell = keep.back().ptr();
  }
  if (PyUnicode_READY(cell) != 0) throw py::error_already_set();
  if (PyUnicode_KIND(cell) == PyUnicode_1BYTE_KIND)
    return {static_cast<const char*>(PyUnicode_DATA(cell)), static_cast<size_t>(PyUnicode_GET_LENGTH(cell))};
  PyObject* utf8 = PyUnicode_AsEncodedString(cell, "utf-8", "surrogateescape");
  if (!utf8) throw py::error_already_set();
  keep.push_back(py::reinterpret_steal<py::object>(utf8));
  return bytes_view(utf8);
}

// The cells of one row (any iterable of cells), their bytes in fields.
void row_cells(py::handle row, std::vector<std::string_view>& fields, std::vector<py::object>& keep) {
  py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(row.ptr(), "a row must be an iterable of cells"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  fields.clear();
  keep.clear();
  keep.push_back(seq);
  for (Py_ssize_t i = 0; i < n; ++i) fields.push_back(cell_bytes(items[i], keep));
}

// What the rows of an extraction are, by the archive they come from.
struct Source {
  enum class Kind { values, stored_fields, json } kind = Kind::values;
  py::object held;                        // the bytes the views below point into
  std::vector<std::string_view> segments;  // json: the template's segments
  std::vector<std::string> names;          // json: the column names (the paths their keys spell), by column
  std::vector<std::string_view> fields;    // json: views of names
};

Source source_of(py::handle reader) {
  Source s;
  if (reader.is_none()) return s;
  py::object meta = reader.attr("_meta");
  if (py::str(reader.attr("kind")).equal(py::str("qjson"))) {
    s.kind = Source::Kind::json;
    py::object streams = reader.attr("_streams");
    py::object all = py::make_tuple(streams[py::str("template")], streams[py::str("paths")], streams[py::str("meta")]);
    s.held = all;
    ByteView segments(all[py::int_(0)]), paths(all[py::int_(1)]), meta_bytes(all[py::int_(2)]);
    s.segments = qjson::parse_texts(segments.view());
    s.names = qjson::record_names(qjson::parse_meta(meta_bytes.view()), paths.view());
    s.fields.assign(s.names.begin(), s.names.end());
    return s;
  }
  const bool values = PyDict_Check(meta.ptr()) && PyDict_GetItemString(meta.ptr(), "cells") != nullptr;
  s.kind = values ? Source::Kind::values : Source::Kind::stored_fields;
  return s;
}

// Writes the staging file through write and compresses it with compress_kw; the
// staging file is removed when this function is left, by an error or a request to end
// the process too.
template <class Write>
void stage_and_compress(py::handle out_path, const char* suffix, const char* domain, const Write& write,
                        py::dict compress_kw) {
  RunTempFile staging(temp_dir(), suffix);
  {
    query::CsvFile file(staging.file());
    write(file);
    file.close();
  }
  py::module_::import("qz7").attr("compress")(domain, fs_str(staging.path()), out_path, **compress_kw);
}

}  // namespace

void extract_rows(py::handle out_path, py::handle header, py::handle rows, py::handle backend, py::handle preset,
                  py::handle reader, py::handle quiet, bool records) {
  const Source source = source_of(reader);
  std::vector<std::string_view> fields, names;
  std::vector<py::object> keep, name_keep;
  row_cells(header, names, name_keep);
  py::dict kw("preset"_a = preset, "backend"_a = backend, "keep_queryable"_a = true, "quiet"_a = quiet);

  if (source.kind == Source::Kind::json) {
    // A row that holds the values of the stored columns, in their order, and no other
    // value is written as the table's shape writes it: the original record. Any other
    // row is the object of the values it holds, nested as their paths say.
    const bool shaped = source.segments.size() == source.fields.size() + 1;
    std::vector<std::string_view> held_names, held;
    stage_and_compress(out_path, ".ndjson", "qjson", [&](query::CsvFile& file) {
      std::string line;
      for (py::handle row : py::iter(rows)) {
        row_cells(row, fields, keep);
        if (records) {
          if (fields.size() != 1) throw ValueError("a row of whole records holds one record");
          line.assign(fields[0]).push_back('\n');
          file.write(line);
          continue;
        }
        if (fields.size() != names.size()) throw ValueError("a row of an NDJSON extract has no name for a cell");
        held_names.clear();
        held.clear();
        for (size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].empty()) continue;  // a key the record lacks
          held_names.push_back(names[i]);
          held.push_back(fields[i]);
        }
        line.clear();
        if (shaped && held_names == source.fields) {
          query::append_json_record(line, source.segments, held);
        } else {
          query::append_json_object(line, names, fields);
        }
        file.write(line);
      }
    }, kw);
    return;
  }

  if (records) {
    // A table's records as the file holds them (their quotes, line breaks and line
    // ends), under its header record when it has one, in its own dialect.
    py::object head = reader.attr("_header_record")();
    py::dict meta = reader.attr("_meta");
    kw["delimiter"] = meta["delim"];
    kw["quote_aware"] = py::bool_(py::str(meta["cells"]).equal(py::str("csv")));
    kw["header"] = py::bool_(!head.is_none());
    stage_and_compress(out_path, ".csv", "qcolumnar", [&](query::CsvFile& file) {
      std::string line;
      if (!head.is_none()) {
        line.assign(bytes_view(head.ptr())).push_back('\n');
        file.write(line);
      }
      for (py::handle row : py::iter(rows)) {
        row_cells(row, fields, keep);
        if (fields.size() != 1) throw ValueError("a row of whole records holds one record");
        line.assign(fields[0]).push_back('\n');
        file.write(line);
      }
    }, kw);
    return;
  }

  // A names line only under a header; the archive records the decision.
  const bool named = !names.empty();
  const bool stored = source.kind == Source::Kind::stored_fields;
  kw["delimiter"] = ",";
  kw["quote_aware"] = true;
  kw["header"] = py::bool_(named);
  stage_and_compress(out_path, ".csv", "qcolumnar", [&](query::CsvFile& file) {
    if (named) file.record(names);
    for (py::handle row : py::iter(rows)) {
      row_cells(row, fields, keep);
      file.record(fields, stored);
    }
  }, kw);
}

void refuse_extract_over_source(py::handle path, py::handle out_path) {
  refuse_output_over_input(path, out_path);
  if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) && !py::hasattr(path, "__fspath__")) return;
  const std::optional<std::string> archive = fs_path_if_any(path);
  if (archive) refuse_output_over_input(fs_str(*archive + std::string(qz7::kSchemaSidecarSuffix)), out_path);
}

ExtractForm extract_form(py::handle path, py::handle reader, bool every_column) {
  py::module_ sql = py::module_::import("qz7_sql");
  ExtractForm form;
  form.records = every_column && py::bool_(sql.attr("_whole_records")(path, reader));
  if (!form.records) form.names = sql.attr("_column_names")(path, reader);
  return form;
}

py::object rows_of_batches(py::handle first, py::handle batches) {
  py::object chain = py::module_::import("itertools").attr("chain");
  return chain.attr("from_iterable")(chain(py::make_tuple(first), batches));
}

}  // namespace qz7::py

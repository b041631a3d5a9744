// main and cli: one statement on one archive, its first rows and its statistics.
#include <string>
#include <vector>

#include "codecs/json_common/json_values.h"
#include "framework/pushdown/answer.h"
#include "framework/pushdown/py_answer.h"
#include "framework/support/csv_field.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/stream_input.h"
#include "framework/pybridge/text.h"
#include "interop/sql/py_sql.h"
#include "interop/sql/sql_text.h"

namespace qz7::py::sql {

namespace {

// A row as one CSV line (RFC 4180, append_csv_record without its line end): cells
// that hold a comma, a double quote, a CR or an LF in double quotes, inner quotes
// doubled; None as an empty field. A reader's cell (one character per byte) is its
// bytes, any other str UTF-8, anything else its str(). stored_fields: the cells are
// texts as stored (stored_fields below), so one already in double quotes with its
// inner quotes doubled is written as it is. json_cells: the cells are JSON value texts
// of NDJSON records, written as their values (json::json_value: a string decoded, null
// an empty field), quoted as any value is; an array or an object, and every value of a
// column json_text marks (per cell of the row), as the engine's JSON type gives its
// text (append_engine_json).
std::string csv_line(py::handle row, bool stored_fields, bool json_cells, const std::vector<char>& json_text) {
  py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(row.ptr(), "a row must be a sequence of cells"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** cells = PySequence_Fast_ITEMS(seq.ptr());
  // One blank or NULL cell is a blank line, which a CSV reader reads as a row of one
  // NULL cell, as blank cells are read.
  if (n == 1 && (cells[0] == Py_None || (PyUnicode_Check(cells[0]) && PyUnicode_GET_LENGTH(cells[0]) == 0)))
    return std::string();
  std::vector<std::string> texts;  // the cells that are not one byte per character
  texts.reserve(2 * static_cast<size_t>(n));  // a cell adds two at most: its text and its value
  std::vector<std::string_view> fields;
  std::string scratch;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* cell = cells[i];
    if (cell == Py_None) {
      fields.emplace_back();
    } else if (PyUnicode_Check(cell) && PyUnicode_KIND(cell) == PyUnicode_1BYTE_KIND) {
      fields.emplace_back(static_cast<const char*>(PyUnicode_DATA(cell)), static_cast<size_t>(PyUnicode_GET_LENGTH(cell)));
    } else {
      fields.emplace_back(texts.emplace_back(text_of(cell)));
    }
    if (json_cells && !fields.back().empty()) {
      const std::string_view cell = fields.back();
      const bool as_json = (static_cast<size_t>(i) < json_text.size() && json_text[static_cast<size_t>(i)]) ||
                           json::json_kind(cell) == json::JsonKind::other;
      scratch.clear();
      if (json::json_kind(cell) == json::JsonKind::null) {
        fields.back() = std::string_view();
      } else if (as_json && json::append_engine_json(scratch, json::json_text(cell))) {
        fields.back() = texts.emplace_back(scratch);
      } else {
        const std::string_view v = json::json_value(cell, scratch);
        fields.back() = v.data() == scratch.data() ? std::string_view(texts.emplace_back(scratch)) : v;
      }
    }
  }
  if (json_cells && n == 1 && fields[0].empty()) return std::string();
  std::string line;
  append_csv_record(line, fields, stored_fields);
  line.resize(line.size() - 2);  // the record's CR LF: the line end is print's
  return line;
}

// Whether the reader's cells are the JSON value texts of NDJSON records.
bool json_cells(py::handle reader) {
  return py::hasattr(reader, "kind") && text_of(py::str(reader.attr("kind"))) == "qjson";
}

// Whether the reader's cells are texts as stored rather than values: a table that does
// not record that its cells are values (its cells are CSV fields). NDJSON records are
// written as their values (json_cells).
bool stored_fields(py::handle reader) {
  if (json_cells(reader)) return false;
  if (!py::hasattr(reader, "kind") || text_of(py::str(reader.attr("kind"))) != "qcolumnar") return true;
  py::object meta = py::hasattr(reader, "_meta") ? py::object(reader.attr("_meta")) : py::object(py::none());
  return !PyDict_Check(meta.ptr()) || !PyDict_GetItemString(meta.ptr(), "cells");
}

// Whether cell (a JSON value text) prints otherwise as a JSON text than as its value: a
// string (its quotes and escapes) or a number with a fraction or an exponent (its
// shortest form).
bool prints_otherwise_as_json(py::handle cell) {
  if (!PyUnicode_Check(cell.ptr()) || PyUnicode_KIND(cell.ptr()) != PyUnicode_1BYTE_KIND) return false;
  const json::JsonKind kind = json::json_kind(latin1_view(cell));
  return kind == json::JsonKind::string || kind == json::JsonKind::number;
}

// Per column of the statement's answer, whether its values are JSON texts: the reader's
// columns whose values mix kinds, as DuckDB's read_json types them (its _json_column,
// which reads a column to learn it). A column is asked about only when one of the first
// shown rows holds a value that prints otherwise as a JSON text.
std::vector<char> json_text_columns(py::handle reader, py::handle query, py::handle rows, size_t shown) {
  if (!py::hasattr(reader, "_json_column")) return {};
  std::vector<py::object> columns;
  const py::object select = parse_statement(query).select;
  if (select.is_none()) {
    for (size_t c = 0; c < py::len(reader.attr("column_names")()); ++c) columns.push_back(py::int_(c));
  } else {
    for (py::handle ref : select) columns.push_back(reader.attr("resolve")(reader_text(ref)));
  }
  std::vector<char> out(columns.size(), 0);
  for (size_t j = 0; j < columns.size(); ++j) {
    bool asked = false;
    for (size_t i = 0; i < shown && !asked; ++i) {
      py::object row = rows[py::int_(i)];
      asked = j < static_cast<size_t>(py::len(row)) && prints_otherwise_as_json(row[py::int_(j)]);
    }
    out[j] = asked && truthy(reader.attr("_json_column")(columns[j])) ? 1 : 0;
  }
  return out;
}

uint64_t stat(py::handle stats, const char* key) { return stats[py::str(key)].cast<uint64_t>(); }

}  // namespace

void print_not_searched(py::handle stats) { pushdown::py::print_not_searched(stats); }

namespace {

// Closes the reader when main leaves, whichever way.
class ClosedOnExit {
 public:
  explicit ClosedOnExit(py::object reader) : reader_(std::move(reader)) {}
  ClosedOnExit(const ClosedOnExit&) = delete;
  ClosedOnExit& operator=(const ClosedOnExit&) = delete;
  ~ClosedOnExit() {
    try {
      reader_.attr("close")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing the reader of a statement");
    }
  }

 private:
  py::object reader_;
};

}  // namespace

int sql_main(py::handle argv_in) {
  py::object argv = argv_in.is_none() ? py::object(py::module_::import("sys").attr("argv"))
                                      : py::reinterpret_borrow<py::object>(argv_in);
  if (py::len(argv) < 3) {
    print_out(qz7::sql::kUsage);
    return 2;
  }
  // An archive read from a stream (a pipe, a FIFO, /dev/stdin) is read once, into a copy
  // read at the offsets its directory gives.
  StreamInputs streams;
  py::tuple result = run_sql_naming_columns(streams.once(argv[py::int_(1)]), argv[py::int_(2)], false, true);
  ClosedOnExit closing(result[1]);
  // The answer a few row groups at a time: the first rows are kept, the others counted.
  py::object batches = result[0];
  py::list rows;
  size_t total = 0;
  for (py::handle batch : batches) {
    const size_t n = py::len(batch);
    for (size_t i = 0; i < n && py::len(rows) < qz7::sql::kPrintLimit; ++i) rows.append(batch[py::int_(i)]);
    total += n;
  }
  py::object stats = batches.attr("stats");

  const size_t shown = std::min<size_t>(total, qz7::sql::kPrintLimit);
  const bool stored = stored_fields(result[1]), json = json_cells(result[1]);
  const std::vector<char> json_text =
      json ? json_text_columns(result[1], argv[py::int_(2)], rows, shown) : std::vector<char>();
  for (size_t i = 0; i < shown; ++i) print_out_bytes(csv_line(rows[py::int_(i)], stored, json, json_text));
  // Standard output holds the rows alone, as a CSV reader takes them.
  if (total > qz7::sql::kPrintLimit) print_err(qz7::sql::overflow_line(total));
  print_err(qz7::sql::stats_line(stat(stats, "matched"), stat(stats, "groups_scanned"), stat(stats, "total_groups"),
                                 stat(stats, "file_bytes_read"), stat(stats, "file_size")));
  print_not_searched(stats);
  return 0;
}

int sql_cli() { return sql_main(py::none()); }

}  // namespace qz7::py::sql

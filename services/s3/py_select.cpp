// Select over stored objects: the memo of open readers and the JSON select, whose
// predicates and projection go to the archive's reader unchanged (zone maps prune
// row groups; only the blocks of the needed columns are decompressed).
#include <algorithm>
#include <cmath>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "framework/pushdown/py_predicates.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/objects.h"
#include "framework/support/answer_bounds.h"
#include "framework/support/errors.h"
#include "readers/common/column_names.h"
#include "services/s3/py_s3.h"
#include "services/s3_api/json_text.h"
#include "services/s3_api/s3_py.h"

namespace qz7::s3::py {

namespace {

// The names this module takes from the readers and the Parquet bridge, bound when a
// select first opens an archive.
struct ReaderNames {
  py::object reader_class, not_queryable, load_schema;
};

const ReaderNames& reader_names() {
  static ReaderNames* names = nullptr;  // never destroyed: request threads may outlive the interpreter
  if (!names) {
    auto* n = new ReaderNames;
    py::module_ qz7reader = py::module_::import("qz7reader");
    n->reader_class = qz7reader.attr("QZ7Reader");
    n->not_queryable = qz7reader.attr("NotQueryable");
    n->load_schema = py::module_::import("parquet_bridge").attr("load_schema");
    names = n;
  }
  return *names;
}

// A text as the readers hold text: the Latin-1 view of its UTF-8 bytes. Other values
// pass unchanged.
py::object reader_text(py::handle v) {
  if (!PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  const std::string bytes = utf8_of(v);
  PyObject* s = PyUnicode_DecodeLatin1(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// A reader's text (Latin-1, one character a byte) as the text its bytes spell in
// UTF-8, U+FFFD where they are not UTF-8; any other value unchanged.
py::object decoded_text(py::handle v) {
  if (!PyUnicode_Check(v.ptr()) || PyUnicode_KIND(v.ptr()) != PyUnicode_1BYTE_KIND)
    return py::reinterpret_borrow<py::object>(v);
  const auto* data = static_cast<const char*>(PyUnicode_DATA(v.ptr()));
  return str_replacing(std::string_view(data, static_cast<size_t>(PyUnicode_GET_LENGTH(v.ptr()))));
}

// The reader's failure to read an archive's column names (its first row holds a block
// that does not decode): select answers it as it answers a failing scan.
struct NamesUnreadable {
  py::error_already_set error;
};

// The column names of an archive: the sidecar's when it says its table has no header
// row, else the reader's first row (decoded), possibly none. NamesUnreadable for the
// reader's ValueError.
py::list column_names(py::handle reader, py::handle path) {
  py::object sidecar = reader_names().load_schema(path);
  if (PyDict_Check(sidecar.ptr()) && py::len(sidecar) > 0) {
    PyObject* header = PyDict_GetItemString(sidecar.ptr(), "header");
    if (header == Py_False) {
      py::list names;
      for (py::handle column : sidecar[py::str("columns")]) names.append(column[py::str("name")]);
      return names;
    }
  }
  py::object got;
  try {
    got = py::reinterpret_borrow<py::object>(reader).attr("column_names")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    throw NamesUnreadable{std::move(e)};
  }
  py::list names;
  if (!got.is_none())
    for (py::handle n : got) names.append(decoded_text(n));
  return names;
}

// Whether the reader's scans answer cell values already (an archive whose meta
// records how its cells are read); else its cells are stored texts, whose values the
// CSV cell rule gives.
bool answers_values(py::handle reader) {
  py::object meta = py::reinterpret_borrow<py::object>(reader).attr("_meta");
  return PyDict_Check(meta.ptr()) && PyDict_GetItemString(meta.ptr(), "cells") != nullptr;
}

// A request value select does not answer on its own terms: 400 "bad request".
struct BadRequest {};

// A column reference the reader cannot resolve (its KeyError).
struct UnknownColumn {
  py::object reference;
};

// A JSON answer {"error": text} with status.
SelectAnswer error_answer(int status, std::string_view text_utf8) {
  SelectAnswer a;
  a.status = status;
  a.json = json_error_text(text_utf8);
  return a;
}

// 400 "query error: <message>" for an error the reader raised.
SelectAnswer query_error(py::error_already_set& e) {
  return error_answer(400, "query error: " + utf8_of(py::str(e.value())));
}

// "limit" as an integer (1000 when absent), clamped to 0..MAX_SELECT_ROWS; nullopt
// when it does not convert.
std::optional<int64_t> select_limit(py::handle req) {
  PyObject* v = PyDict_GetItemString(req.ptr(), "limit");
  py::object n;
  if (!v) {
    return DEFAULT_SELECT_LIMIT;
  } else if (PyBool_Check(v) || PyLong_Check(v)) {
    n = py::int_(py::reinterpret_borrow<py::object>(v));
  } else if (PyFloat_Check(v)) {
    const double d = PyFloat_AS_DOUBLE(v);
    if (!std::isfinite(d)) return std::nullopt;
    n = py::int_(py::float_(std::trunc(d)));
  } else if (PyUnicode_Check(v)) {
    try {
      n = py::module_::import("builtins").attr("int")(py::handle(v));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return std::clamp<int64_t>(qz7::py::clamp_int(n), 0, MAX_SELECT_ROWS);
}

int64_t stat_value(py::handle stats, const char* name) {
  if (!PyDict_Check(stats.ptr())) return 0;
  PyObject* v = PyDict_GetItemString(stats.ptr(), name);
  if (!v || !PyLong_Check(v)) return 0;
  return qz7::py::clamp_int(v);
}

// A request select answers with a refusal of its own (answer), not a scan.
struct Refused {
  SelectAnswer answer;
};

// An archive select opened: its reader and its column names (a list, maybe empty).
struct Archive {
  py::object reader, names;
};

// A column reference to an index: an integer as it is, a name of the archive by its
// position, anything else through the reader. Refused (400) for a name that several
// columns bear; UnknownColumn for the reader's KeyError; BadRequest for a reference
// that is neither an integer nor a text, or that the reader resolves to something else
// or fails on otherwise.
py::object resolve_column(const Archive& archive, py::handle col) {
  if (PyBool_Check(col.ptr())) throw BadRequest{};
  if (PyLong_Check(col.ptr())) return py::reinterpret_borrow<py::object>(col);
  if (!PyUnicode_Check(col.ptr())) throw BadRequest{};
  const Py_ssize_t n = PyList_GET_SIZE(archive.names.ptr());
  std::vector<size_t> bearers;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int eq = PyObject_RichCompareBool(PyList_GET_ITEM(archive.names.ptr(), i), col.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) bearers.push_back(static_cast<size_t>(i));
  }
  if (bearers.size() > 1)
    throw Refused{error_answer(400, readers::ambiguous_name_message(utf8_of(py::repr(col)), bearers))};
  if (bearers.size() == 1) return py::int_(bearers[0]);
  try {
    py::object index = archive.reader.attr("resolve")(reader_text(col));
    if (!PyLong_Check(index.ptr()) || PyBool_Check(index.ptr())) throw BadRequest{};
    return index;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyError)) throw UnknownColumn{py::reinterpret_borrow<py::object>(col)};
    throw BadRequest{};
  }
}

// "where" (when truthy) as the reader takes it: {column index: predicate}, each
// predicate (lo, hi) or an equality, texts as the readers hold text; each predicate
// is formed before its column resolves. BadRequest when it is not an object; Refused
// for a predicate that is neither ["=", value] nor a range [lo, hi] of numbers.
py::dict read_where(const py::dict& req, const Archive& archive) {
  py::dict where;
  PyObject* w = PyDict_GetItemString(req.ptr(), "where");
  if (!(w && qz7::py::truthy(w))) return where;
  if (!PyDict_Check(w)) throw BadRequest{};
  for (auto [name, value] : py::reinterpret_borrow<py::dict>(w)) {
    const auto bad = [&] {
      return Refused{error_answer(400, "bad predicate for " + quoted(name) + ": [lo,hi] or ['=',v]")};
    };
    if (!PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) != 2) throw bad();
    py::handle first = PyList_GET_ITEM(value.ptr(), 0), second = PyList_GET_ITEM(value.ptr(), 1);
    py::object predicate;
    // A value sent as a JSON string compares as text, whatever the column's type.
    if (PyUnicode_Check(first.ptr()) && py::str(first).equal(py::str("="))) {
      predicate = pushdown::py::equality_predicate(reader_text(second));
    } else {
      try {
        predicate = pushdown::py::json_range(name, value);
      } catch (const ValueError&) {
        throw bad();
      }
    }
    where[resolve_column(archive, name)] = predicate;
  }
  return where;
}

// "select" (when present and not null) as a list of column indexes, else None.
// BadRequest when it is not an array.
py::object read_projection(const py::dict& req, const Archive& archive) {
  PyObject* s = PyDict_GetItemString(req.ptr(), "select");
  if (!s || s == Py_None) return py::none();
  if (!PyList_Check(s)) throw BadRequest{};
  py::list cols;
  for (py::handle c : py::reinterpret_borrow<py::list>(s)) cols.append(resolve_column(archive, c));
  return cols;
}

// 400 for a column the reader does not know, told with the texts as the client wrote
// them and the reader's names read as UTF-8; the answer is its str(), the quoted
// message.
SelectAnswer unknown_column(const Archive& archive, const UnknownColumn& e) {
  py::object reader_names = archive.reader.attr("column_names")();
  std::string available = "use integer indices";
  if (!reader_names.is_none() && py::len(reader_names) > 0) {
    py::list decoded;
    for (py::handle n : reader_names) decoded.append(decoded_text(n));
    available = quoted(decoded);
  }
  return error_answer(400, quoted(str_of("unknown column/field " + quoted(e.reference) + "; available: " + available)));
}

// What a select request asks, its columns resolved.
struct SelectRequest {
  py::dict where;                      // empty: no predicate
  py::object projection = py::none();  // a list of column indexes; None: every column
  int64_t limit = 0;
};

// The request's predicates, projection and limit, in that order; Refused when one of
// them is not answered on select's terms.
SelectRequest read_request(const py::dict& req, const Archive& archive) {
  SelectRequest out;
  std::optional<int64_t> limit;
  try {
    out.where = read_where(req, archive);
    out.projection = read_projection(req, archive);
    limit = select_limit(req);
  } catch (const UnknownColumn& e) {
    throw Refused{unknown_column(archive, e)};
  } catch (const BadRequest&) {
    throw Refused{error_answer(400, "bad request")};
  }
  if (!limit) throw Refused{error_answer(400, "limit must be an integer")};
  out.limit = *limit;
  return out;
}

// The answer's size, before the scan (which holds every matching row): Refused with
// 400 "bad request: ..." when the projection over every row would be too large.
void refuse_oversized(const Archive& archive, py::handle projection) {
  if (projection.is_none()) return;
  py::object schema = archive.reader.attr("schema");
  const auto count = [&](const char* name) {
    return static_cast<uint64_t>(std::max<int64_t>(0, qz7::py::clamp_int(schema[py::str(name)])));
  };
  if (const auto refusal = answer_refusal(py::len(projection), count("columns"), count("rows")))
    throw Refused{error_answer(400, "bad request: " + *refusal)};
}

// What the reader's scan answers: the matching rows (a list) and its stats.
struct Scanned {
  py::object rows, stats;
};

// The reader's scan of the request; Refused with the query error for an Exception it
// raises.
Scanned scan(const Archive& archive, const SelectRequest& request) {
  try {
    py::tuple result = archive.reader.attr("scan")(
        request.where.empty() ? py::object(py::none()) : py::object(request.where), request.projection);
    return Scanned{result[0], result[1]};
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    throw Refused{query_error(e)};
  }
}

// The answer's columns: the projection's, or every column of the reader's schema.
std::vector<int64_t> output_columns(const Archive& archive, py::handle projection) {
  std::vector<int64_t> columns;
  if (projection.is_none()) {
    const int64_t n = qz7::py::clamp_int(archive.reader.attr("schema")[py::str("columns")]);
    for (int64_t i = 0; i < n; ++i) columns.push_back(i);
  } else {
    for (py::handle c : projection) columns.push_back(qz7::py::clamp_int(c));
  }
  return columns;
}

// The names of the columns, comma-separated: the archive's name of each, "c<N>" where
// it has none.
void append_column_names(std::string& out, const std::vector<int64_t>& columns, const Archive& archive) {
  const auto name_count = static_cast<int64_t>(PyList_GET_SIZE(archive.names.ptr()));
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    const int64_t c = columns[i];
    if (name_count > 0 && c >= 0 && c < name_count) append_json_value(out, PyList_GET_ITEM(archive.names.ptr(), c));
    else out += "\"c" + std::to_string(c) + "\"";
  }
}

// The cells of the first `count` rows of a scan, gathered with the GIL so that they
// can be written without it: views of the readers' Latin-1 texts (which the rows
// hold), or the UTF-8 of text beyond Latin-1. REQUIRES: destroyed with the GIL held.
class RowCells {
 public:
  RowCells(py::handle rows, int64_t count) {
    for (int64_t r = 0; r < count; ++r) {
      py::handle row = PyList_GET_ITEM(rows.ptr(), r);
      if (!PyTuple_Check(row.ptr()) && !PyList_Check(row.ptr()))
        row = held_.emplace_back(py::tuple(py::reinterpret_borrow<py::object>(row)));
      const Py_ssize_t w = PySequence_Fast_GET_SIZE(row.ptr());
      widths_.push_back(static_cast<size_t>(w));
      for (Py_ssize_t c = 0; c < w; ++c) {
        PyObject* cell = PySequence_Fast_GET_ITEM(row.ptr(), c);
        if (PyUnicode_Check(cell) && PyUnicode_KIND(cell) == PyUnicode_1BYTE_KIND) {
          cells_.emplace_back(static_cast<const char*>(PyUnicode_DATA(cell)), PyUnicode_GET_LENGTH(cell));
        } else {
          // Already text beyond Latin-1: its UTF-8, which the writer reads back unchanged.
          cells_.emplace_back(converted_.emplace_back(utf8_of(py::str(cell))));
        }
      }
    }
  }

  // The rows as JSON arrays, comma-separated, written without the GIL: values as UTF-8
  // text, stored cells by the CSV cell rule.
  void append_json(std::string& out, bool values) const {
    py::gil_scoped_release unlocked;
    size_t at = 0;
    for (size_t r = 0; r < widths_.size(); ++r) {
      out += r ? ", [" : "[";
      for (size_t c = 0; c < widths_[r]; ++c, ++at) {
        if (c) out += ", ";
        if (values) append_json_utf8(out, cells_[at]);
        else append_json_cell(out, cells_[at]);
      }
      out.push_back(']');
    }
  }

 private:
  std::vector<std::string_view> cells_;
  std::vector<size_t> widths_;
  std::deque<std::string> converted_;  // cells given as wider text (readers give Latin-1)
  std::vector<py::object> held_;       // rows that had to be made tuples
};

// The 200 answer: columns, rows (at most the limit), row_count, truncated and the
// reader's stats, with the counts the gateway keeps.
SelectAnswer answer(const Archive& archive, const SelectRequest& request, const Scanned& scanned) {
  const std::vector<int64_t> columns = output_columns(archive, request.projection);
  SelectAnswer a;
  std::string& out = a.json;
  out = "{\"columns\": [";
  append_column_names(out, columns, archive);
  out += "], \"rows\": [";
  const auto matched_rows = static_cast<int64_t>(PyList_GET_SIZE(scanned.rows.ptr()));
  const int64_t returned = std::min(matched_rows, request.limit);
  const RowCells cells(scanned.rows, returned);
  cells.append_json(out, answers_values(archive.reader));
  out += "], \"row_count\": " + std::to_string(returned);
  out += matched_rows > request.limit ? ", \"truncated\": true" : ", \"truncated\": false";
  out += ", \"stats\": ";
  append_json_value(out, scanned.stats);
  out.push_back('}');
  a.matched = stat_value(scanned.stats, "matched");
  a.bytes_read = stat_value(scanned.stats, "bytes_read");
  a.total_block_bytes = stat_value(scanned.stats, "total_block_bytes");
  return a;
}

}  // namespace

py::tuple Gateway::reader_for(py::handle key) {
  try {
    return open_reader(key);
  } catch (NamesUnreadable& failed) {
    throw std::move(failed.error);
  }
}

py::tuple Gateway::open_reader(py::handle key) {
  const std::string k = utf8_of(key);
  std::string path = root + "/" + k;
  path.append(ARCHIVE_SUFFIX);
  std::optional<FileStamp> stamp;
  if (k.find('\0') == std::string::npos) {
    py::gil_scoped_release unlocked;
    stamp = regular_file_stamp(path);
  }
  if (!stamp) return py::make_tuple(py::none(), py::none());
  {
    ReaderEntry hit;
    {
      std::lock_guard held(lock);
      if (ReaderEntry* e = readers.find(k); e && e->stamp == *stamp) hit = *e;
    }
    if (hit.reader) return py::make_tuple(hit.reader, hit.names);
  }
  const ReaderNames& names = reader_names();
  py::str path_text = qz7::py::fs_str(path);
  py::object reader;
  try {
    reader = names.reader_class(path_text);
  } catch (py::error_already_set& e) {
    if (!e.matches(names.not_queryable)) throw;
    return py::make_tuple(py::none(), py::none());
  }
  py::list column_list = column_names(reader, path_text);
  std::list<ReaderEntry> evicted;  // let go after the lock
  {
    std::lock_guard held(lock);
    readers.put(k, ReaderEntry{*stamp, reader, column_list}, stamp->size, evicted);
  }
  return py::make_tuple(reader, column_list);
}

SelectAnswer Gateway::select(py::handle key, py::handle req_arg) {
  py::tuple opened;
  try {
    opened = open_reader(key);
  } catch (NamesUnreadable& failed) {
    return query_error(failed.error);
  }
  const Archive archive{opened[0], opened[1]};
  if (archive.reader.is_none()) return error_answer(409, "object is not backed by a queryable QZ-7 file");
  py::dict req = PyDict_Check(req_arg.ptr()) ? py::reinterpret_borrow<py::dict>(req_arg) : py::dict();
  try {
    const SelectRequest request = read_request(req, archive);
    refuse_oversized(archive, request.projection);
    const Scanned scanned = scan(archive, request);
    return answer(archive, request, scanned);
  } catch (Refused& refused) {
    return std::move(refused.answer);
  }
}

}  // namespace qz7::s3::py

#include "services/cloud/py_cloud_select.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "framework/pushdown/py_predicates.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/answer_bounds.h"
#include "framework/support/errors.h"
#include "framework/support/format.h"
#include "interop/sql/py_typed.h"
#include "readers/common/column_names.h"
#include "readers/common/py_readers.h"
#include "services/cloud/row_filter.h"
#include "services/cloud/work_admission.h"
#include "services/s3_api/json_text.h"
#include "services/s3_api/s3_documents.h"
#include "services/s3_api/s3_py.h"

namespace qz7::cloud::py {
namespace {

// A refusal of the request's shape: 400 "bad request: " + message.
struct BadRequest {
  std::string message;
};

SelectReply json_error(int status, std::string_view message) {
  SelectReply r;
  r.status = status;
  r.body = s3::json_error_text(message);
  return r;
}

// A failed scan: 400 "query error: " + message.
struct QueryFailed {
  std::string message;
};

// 400 MalformedJSON, an S3 error document: the body is not JSON.
SelectReply malformed_json() {
  SelectReply r;
  r.status = 400;
  r.body = s3::xml_error("MalformedJSON", "select body");
  r.ctype = "application/xml";
  return r;
}

// A text of the request as the reader sees stored cells: its UTF-8 bytes, one
// character each.
py::object reader_text(py::handle text) { return qz7::py::latin1_str(s3::py::utf8_of(text)); }

// A predicate value as the reader takes it: texts as their UTF-8 bytes.
py::object reader_value(py::handle v) {
  if (PyUnicode_Check(v.ptr())) return reader_text(v);
  return py::reinterpret_borrow<py::object>(v);
}

// The columns of an opened object: their stored names, and how a request's column
// references resolve to indexes.
class Columns {
 public:
  // The object's names by their stored bytes; ncols: the table's columns, at most 10^9.
  Columns(const OpenedReader& opened, int64_t ncols) : reader_(opened.reader), ncols_(ncols) {
    if (!opened.names.is_none())
      for (py::handle n : py::iter(opened.names)) index_.add(std::string(qz7::py::AnyText(n, "a column name").bytes()));
  }

  int64_t count() const { return ncols_; }
  py::handle reader() const { return reader_; }

  // A column reference as an index: an integer as it is, a stored name, or what the
  // reader resolves. BadRequest for anything else (the reader's KeyError message for
  // a name it does not know, the refusal of a name several columns bear) and for an
  // index outside the table.
  int64_t resolve(py::handle ref) const {
    int64_t idx;
    if (PyLong_Check(ref.ptr())) {
      idx = qz7::py::clamp_int(ref);
    } else if (PyUnicode_Check(ref.ptr())) {
      const std::string bytes = s3::py::utf8_of(ref);
      const std::vector<size_t>& bearers = index_.bearers(bytes);
      if (bearers.size() > 1) throw BadRequest{readers::ambiguous_name_message(readers::py::repr_text(ref), bearers)};
      if (bearers.size() == 1) return static_cast<int64_t>(bearers[0]);
      try {
        idx = qz7::py::clamp_int(reader_.attr("resolve")(qz7::py::latin1_str(bytes)));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        throw BadRequest{py::str(e.value()).cast<std::string>()};
      }
    } else {
      throw BadRequest{"a column is a name or an index, not " +
                       py::module_::import("json").attr("dumps")(ref).cast<std::string>()};
    }
    if (idx < 0 || idx >= ncols_)
      throw BadRequest{"column index " + std::to_string(idx) + " out of range 0.." + std::to_string(ncols_ - 1)};
    return idx;
  }

  // The JSON name of column c: its stored name (UTF-8 decoded), "c<c>" beyond them.
  // Needs no GIL.
  void append_name(std::string& j, size_t c) const {
    if (c < index_.names().size()) s3::append_json_utf8(j, index_.names()[c]);
    else j += "\"c" + std::to_string(c) + "\"";
  }

 private:
  py::handle reader_;
  int64_t ncols_;
  readers::NameIndex index_;
};

// What a select request asks: predicates by column index as the reader takes them,
// and the projection (nullopt: every column).
struct SelectQuery {
  py::dict where;
  std::optional<std::vector<int64_t>> projection;
};

// A predicate of "where" (on the column written as key) as the reader takes it;
// BadRequest when it is not a non-empty array, or an "=" without a value; QueryFailed
// naming the forms a predicate takes when it is neither ["=", value] nor a range
// [low, high] of numbers.
py::object reader_predicate(py::handle key, py::handle pred) {
  if (!PyList_Check(pred.ptr()) || PyList_GET_SIZE(pred.ptr()) == 0)
    throw BadRequest{"a predicate is a non-empty array"};
  py::list p = py::reinterpret_borrow<py::list>(pred);
  if (PyUnicode_Check(p[0].ptr()) && py::str(p[0]).equal(py::str("="))) {
    if (p.size() < 2) throw BadRequest{"an \"=\" predicate needs a value"};
    // A value sent as a JSON string is a text; typed_by_column compares it as a value
    // of its column's type where that type decides.
    return pushdown::py::equality_predicate(reader_value(p[1]));
  }
  try {
    return pushdown::py::json_range(key, p);
  } catch (const ValueError& e) {
    throw QueryFailed{e.what()};
  }
}

// The predicate of "where" member pred on column index as qz7 sql compares its literals
// where the column's type decides (py_typed.h): a JSON string as a value of the type a
// SQL engine reading the file gives the column ("05" is 5 on an integer column), an
// integer past 64 bits exactly; formed (reader_predicate's) where it does not.
// QueryFailed with the refusal of a literal that is no value of the column's type.
py::object typed_by_column(const Columns& columns, py::handle key, int64_t index, py::handle pred, py::object formed) {
  py::object rec = qz7::py::sql::json_record(pred);
  if (!rec) return formed;
  try {
    py::object typed = qz7::py::sql::typed_predicate(columns.reader(), key, py::int_(index), rec);
    return typed.is_none() ? formed : typed;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    throw QueryFailed{py::str(e.value()).cast<std::string>()};
  }
}

// "where" (when truthy): each predicate, then its column.
py::dict read_where(const py::dict& r, const Columns& columns) {
  py::dict where;
  if (!(r.contains("where") && qz7::py::truthy(r["where"]))) return where;
  py::object w = r["where"];
  if (!PyDict_Check(w.ptr())) throw BadRequest{"where must be an object"};
  for (auto item : py::reinterpret_borrow<py::dict>(w)) {
    py::object formed = reader_predicate(item.first, item.second);
    const int64_t index = columns.resolve(item.first);
    where[py::int_(index)] = typed_by_column(columns, item.first, index, item.second, formed);
  }
  return where;
}

// "select" (when truthy): its columns in order.
std::optional<std::vector<int64_t>> read_projection(const py::dict& r, const Columns& columns) {
  if (!(r.contains("select") && qz7::py::truthy(r["select"]))) return std::nullopt;
  py::object s = r["select"];
  if (!PyList_Check(s.ptr())) throw BadRequest{"select must be an array"};
  std::vector<int64_t> cols;
  for (py::handle c : s) cols.push_back(columns.resolve(c));
  return cols;
}

// The request of a parsed body; BadRequest for a body of the wrong shape or a column
// that does not exist.
SelectQuery read_request(py::handle req, const Columns& columns) {
  if (!PyDict_Check(req.ptr())) throw BadRequest{"the body must be a JSON object"};
  py::dict r = py::reinterpret_borrow<py::dict>(req);
  SelectQuery query;
  query.where = read_where(r, columns);
  query.projection = read_projection(r, columns);
  return query;
}

// The answer's size, before the scan (which holds every matching row): BadRequest
// with the refusal when a projection over every line would be too large.
void refuse_oversized(const SelectQuery& query, const readers::Footer& footer, int64_t ncols) {
  if (!query.projection) return;
  const uint64_t rows = footer.nlines > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(footer.nlines);
  if (const auto refusal = answer_refusal(query.projection->size(), static_cast<uint64_t>(ncols), rows))
    throw BadRequest{*refusal};
}

// The scan: predicates as the reader normalises them, run without the GIL. QueryFailed
// with the message of an Exception of the interpreter or of a C++ error.
qcolumnar::QueryResult scan(const OpenedReader& opened, const SelectQuery& query) {
  const readers::Footer& footer = opened.source->footer;
  try {
    std::vector<pushdown::Matcher> matchers;
    if (py::len(query.where))
      matchers = pushdown::py::matchers_from(
          pushdown::py::norm_predicates(query.where, readers::py::coltypes_list(footer)));
    const ScanThreads workers(readers::py::decode_workers());
    const uint64_t ceiling = readers::py::max_block_out();
    py::gil_scoped_release nogil;
    return readers::run_scan(footer, opened.source->streams, std::move(matchers), query.projection, workers.count(),
                             ceiling);
  } catch (py::error_already_set& e) {
    // The process's own lack of memory, a thread or a descriptor is not the query's.
    if (!e.matches(PyExc_Exception) || qz7::py::is_resource_failure(e)) throw;
    throw QueryFailed{py::str(e.value()).cast<std::string>()};
  } catch (const std::exception& e) {
    if (qz7::py::is_resource_failure(e)) throw;
    throw QueryFailed{e.what()};
  }
}

// "limit" (1000 when absent) as int() reads a number or a text, clamped to
// 0.._MAX_SQL_ROWS; read after the scan. BadRequest when it is not an integer.
int64_t answer_limit(py::handle req) {
  int64_t limit = 1000;
  py::dict r = py::reinterpret_borrow<py::dict>(req);
  if (r.contains("limit")) {
    py::object l = r["limit"];
    try {
      if (PyFloat_Check(l.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(l.ptr()))) throw BadRequest{};
      if (PyLong_Check(l.ptr()) || PyFloat_Check(l.ptr()) || PyUnicode_Check(l.ptr()))
        limit = qz7::py::clamp_int(py::module_::import("builtins").attr("int")(l));
      else
        throw BadRequest{};
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      throw BadRequest{"limit must be an integer"};
    } catch (const BadRequest&) {
      throw BadRequest{"limit must be an integer"};
    }
  }
  const int64_t cap = qz7::py::clamp_int(py::module_::import("qz7_cloud").attr("_MAX_SQL_ROWS"));
  return std::clamp<int64_t>(limit, 0, cap < 0 ? 0 : cap);
}

// "[" + the first `shown` rows, each an array of its cells: values as UTF-8 text, NDJSON
// values (json) as an answer gives them (sql::json_answer_value), stored cells by the
// CSV cell rule.
void append_rows(std::string& j, const qcolumnar::QueryResult& result, uint64_t shown, bool values, bool json) {
  const size_t width = result.projection.size();
  std::string scratch;
  for (uint64_t i = 0; i < shown; ++i) {
    j += i ? ", [" : "[";
    for (size_t k = 0; k < width; ++k) {
      if (k) j += ", ";
      const std::string_view cell = result.cells[i * width + k];
      if (json) s3::append_json_utf8(j, sql::json_answer_value(cell, scratch));
      else if (values) s3::append_json_utf8(j, cell);
      else s3::append_json_cell(j, cell);
    }
    j += "]";
  }
}

// The "stats" member: the scan's counts, not_searched only when there are such rows.
void append_stats(std::string& j, const qcolumnar::ScanStats& s) {
  j += ", \"stats\": {\"groups_scanned\": " + decimal_text(s.groups_scanned) +
       ", \"total_groups\": " + decimal_text(s.total_groups) + ", \"groups_skipped\": " + decimal_text(s.groups_skipped) +
       ", \"blocks_read\": " + decimal_text(s.blocks_read) + ", \"bytes_read\": " + decimal_text(s.bytes_read) +
       ", \"total_block_bytes\": " + decimal_text(s.total_block_bytes) + ", \"matched\": " + decimal_text(s.matched);
  if (s.not_searched) j += ", \"not_searched\": " + decimal_text(s.not_searched);
  j += "}";
}

// The 200 answer: columns, rows (at most limit), row_count, truncated and stats,
// written without the GIL and without a Python object per cell.
SelectReply answer(const Columns& columns, const std::optional<std::vector<int64_t>>& projection,
                   const qcolumnar::QueryResult& result, bool values, bool json, int64_t limit) {
  std::vector<int64_t> proj;
  if (projection) proj = *projection;
  else
    for (int64_t c = 0; c < columns.count(); ++c) proj.push_back(c);
  SelectReply out;
  std::string& j = out.body;
  py::gil_scoped_release nogil;
  const size_t width = result.projection.size();
  const uint64_t nrows = width ? result.cells.size() / width : static_cast<uint64_t>(result.nrows);
  const uint64_t shown = std::min<uint64_t>(nrows, static_cast<uint64_t>(limit));
  j = "{\"columns\": [";
  for (size_t k = 0; k < proj.size(); ++k) {
    if (k) j += ", ";
    columns.append_name(j, static_cast<size_t>(proj[k]));
  }
  j += "], \"rows\": [";
  append_rows(j, result, shown, values, json);
  j += "], \"row_count\": " + std::to_string(shown) + ", \"truncated\": " + (nrows > shown ? "true" : "false");
  append_stats(j, result.stats);
  j += "}";
  return out;
}

}  // namespace

SelectReply select_object(CloudStore& store, py::handle key, py::handle body) {
  // The object's reader, before the body is looked at.
  OpenedReader opened = store.open_reader(key);
  if (opened.pending && !opened.held_up.empty())
    return json_error(409, "object is stored as it was sent and cannot be queried until it is compressed: " +
                               opened.held_up);
  if (opened.pending) {
    SelectReply r = json_error(503, "object is being compressed: ask again shortly");
    r.retry_later = true;
    return r;
  }
  if (opened.reader.is_none()) return json_error(409, "object is not a queryable QZ-7");
  const readers::Footer& footer = opened.source->footer;
  const std::optional<py::object> req = s3::py::json_of_body(body);
  if (!req) return malformed_json();
  const u128 ncols = readers::file_columns(footer);
  const Columns columns(opened, ncols > 1000000000 ? 1000000000 : static_cast<int64_t>(ncols));

  try {
    const SelectQuery query = read_request(*req, columns);
    refuse_oversized(query, footer, columns.count());
    const qcolumnar::QueryResult result = scan(opened, query);
    const int64_t limit = answer_limit(*req);
    return answer(columns, query.projection, result, footer.cells.csv_values, footer.kind == readers::Kind::qjson,
                  limit);
  } catch (const BadRequest& b) {
    return json_error(400, "bad request: " + b.message);
  } catch (const QueryFailed& f) {
    return json_error(400, "query error: " + f.message);
  }
}

}  // namespace qz7::cloud::py

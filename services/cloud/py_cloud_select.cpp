#include "services/cloud/py_cloud_select.h"

#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>

#include "framework/pushdown/py_predicates.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/answer_bounds.h"
#include "framework/support/format.h"
#include "readers/common/py_readers.h"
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

// A text of the request as the reader sees stored cells: its UTF-8 bytes, one
// character each.
py::object reader_text(py::handle text) { return qz7::py::latin1_str(s3::py::utf8_of(text)); }

// A predicate value as the reader takes it: texts as their UTF-8 bytes.
py::object reader_value(py::handle v) {
  if (PyUnicode_Check(v.ptr())) return reader_text(v);
  return py::reinterpret_borrow<py::object>(v);
}

}  // namespace

SelectReply select_object(CloudStore& store, py::handle key, py::handle body) {
  // 1. The object's reader, before the body is looked at.
  OpenedReader opened = store.open_reader(key);
  if (opened.reader.is_none()) return json_error(409, "object is not a queryable QZ-7");
  const readers::Footer& footer = opened.source->footer;
  const int64_t ncols = footer.ncols > 1000000000 ? 1000000000 : static_cast<int64_t>(footer.ncols);

  // 2. The request.
  const std::optional<py::object> parsed = s3::py::json_of_body(body);
  if (!parsed) {
    SelectReply r;
    r.status = 400;
    r.body = s3::xml_error("MalformedJSON", "select body");
    r.ctype = "application/xml";
    return r;
  }
  const py::object& req = *parsed;

  // 3. Names by their stored bytes, the last of a repeated name winning.
  std::vector<std::string> names;
  std::unordered_map<std::string, int64_t> name_idx;
  if (!opened.names.is_none())
    for (py::handle n : py::iter(opened.names)) {
      name_idx[std::string(qz7::py::AnyText(n, "a column name").bytes())] = static_cast<int64_t>(names.size());
      names.emplace_back(qz7::py::AnyText(n, "a column name").bytes());
    }

  const auto bad_index = [&](int64_t i) {
    return BadRequest{"column index " + std::to_string(i) + " out of range 0.." + std::to_string(ncols - 1)};
  };
  // 4. Column references: an index, a stored name, or what the reader resolves.
  const auto resolve = [&](py::handle ref) -> int64_t {
    int64_t idx;
    if (PyLong_Check(ref.ptr())) {
      idx = qz7::py::clamp_int(ref);
    } else if (PyUnicode_Check(ref.ptr())) {
      const std::string bytes = s3::py::utf8_of(ref);
      if (const auto it = name_idx.find(bytes); it != name_idx.end()) return it->second;
      try {
        idx = qz7::py::clamp_int(opened.reader.attr("resolve")(qz7::py::latin1_str(bytes)));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        throw BadRequest{py::str(e.value()).cast<std::string>()};
      }
    } else {
      throw BadRequest{"a column is a name or an index, not " + std::string(Py_TYPE(ref.ptr())->tp_name)};
    }
    if (idx < 0 || idx >= ncols) throw bad_index(idx);
    return idx;
  };

  py::dict where;
  std::optional<std::vector<int64_t>> projection;
  try {
    if (!PyDict_Check(req.ptr())) throw BadRequest{"the body must be a JSON object"};
    py::dict r = py::reinterpret_borrow<py::dict>(req);
    // 5. Predicates.
    if (r.contains("where") && qz7::py::truthy(r["where"])) {
      py::object w = r["where"];
      if (!PyDict_Check(w.ptr())) throw BadRequest{"where must be an object"};
      for (auto item : py::reinterpret_borrow<py::dict>(w)) {
        py::handle pred = item.second;
        if (!PyList_Check(pred.ptr()) || PyList_GET_SIZE(pred.ptr()) == 0)
          throw BadRequest{"a predicate is a non-empty array"};
        py::list p = py::reinterpret_borrow<py::list>(pred);
        py::object formed;
        if (PyUnicode_Check(p[0].ptr()) && py::str(p[0]).equal(py::str("="))) {
          if (p.size() < 2) throw BadRequest{"an \"=\" predicate needs a value"};
          // A value sent as a JSON string compares as text, whatever the column's type.
          formed = pushdown::py::equality_predicate(reader_value(p[1]));
        } else {
          py::tuple t(p.size());
          for (size_t i = 0; i < p.size(); ++i) t[i] = reader_value(p[i]);
          formed = t;
        }
        where[py::int_(resolve(item.first))] = formed;
      }
    }
    // 6. The projection.
    if (r.contains("select") && qz7::py::truthy(r["select"])) {
      py::object s = r["select"];
      if (!PyList_Check(s.ptr())) throw BadRequest{"select must be an array"};
      std::vector<int64_t> cols;
      for (py::handle c : s) cols.push_back(resolve(c));
      projection = std::move(cols);
    }
  } catch (const BadRequest& b) {
    return json_error(400, "bad request: " + b.message);
  }
  // The answer's size, before the scan: the scan holds every matching row.
  if (projection) {
    const uint64_t rows = footer.nlines > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(footer.nlines);
    if (const auto refusal = answer_refusal(projection->size(), static_cast<uint64_t>(ncols), rows))
      return json_error(400, "bad request: " + *refusal);
  }

  // 8. The scan: predicates as the reader normalises them, without the GIL.
  qcolumnar::QueryResult result;
  try {
    std::vector<pushdown::Matcher> matchers;
    if (py::len(where)) matchers = pushdown::py::matchers_from(pushdown::py::norm_predicates(where, readers::py::coltypes_list(footer)));
    const int64_t workers = readers::py::decode_workers();
    const uint64_t ceiling = readers::py::max_block_out();
    py::gil_scoped_release nogil;
    result = readers::run_scan(footer, opened.source->streams, std::move(matchers), projection, workers, ceiling);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return json_error(400, "query error: " + py::str(e.value()).cast<std::string>());
  } catch (const std::exception& e) {
    return json_error(400, std::string("query error: ") + e.what());
  }

  // 9. The limit, converted after the scan.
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
      return json_error(400, "bad request: limit must be an integer");
    } catch (const BadRequest&) {
      return json_error(400, "bad request: limit must be an integer");
    }
  }
  const int64_t cap = qz7::py::clamp_int(py::module_::import("qz7_cloud").attr("_MAX_SQL_ROWS"));
  limit = std::clamp<int64_t>(limit, 0, cap < 0 ? 0 : cap);

  // 10-11. The answer, written without a Python object per cell.
  std::vector<int64_t> proj;
  if (projection) proj = *projection;
  else
    for (int64_t c = 0; c < ncols; ++c) proj.push_back(c);
  SelectReply out;
  std::string& j = out.body;
  {
    py::gil_scoped_release nogil;
    const size_t width = result.projection.size();
    const uint64_t nrows = width ? result.cells.size() / width : static_cast<uint64_t>(result.nrows);
    const uint64_t shown = std::min<uint64_t>(nrows, static_cast<uint64_t>(limit));
    j = "{\"columns\": [";
    for (size_t k = 0; k < proj.size(); ++k) {
      if (k) j += ", ";
      const size_t c = static_cast<size_t>(proj[k]);
      if (c < names.size()) s3::append_json_utf8(j, names[c]);
      else j += "\"c" + std::to_string(c) + "\"";
    }
    j += "], \"rows\": [";
    for (uint64_t i = 0; i < shown; ++i) {
      j += i ? ", [" : "[";
      for (size_t k = 0; k < width; ++k) {
        if (k) j += ", ";
        if (footer.cells.csv_values) s3::append_json_utf8(j, result.cells[i * width + k]);
        else s3::append_json_cell(j, result.cells[i * width + k]);
      }
      j += "]";
    }
    const qcolumnar::ScanStats& s = result.stats;
    j += "], \"row_count\": " + std::to_string(shown) + ", \"truncated\": " + (nrows > shown ? "true" : "false");
    j += ", \"stats\": {\"groups_scanned\": " + decimal_text(s.groups_scanned) +
         ", \"total_groups\": " + decimal_text(s.total_groups) + ", \"groups_skipped\": " + decimal_text(s.groups_skipped) +
         ", \"blocks_read\": " + decimal_text(s.blocks_read) + ", \"bytes_read\": " + decimal_text(s.bytes_read) +
         ", \"total_block_bytes\": " + decimal_text(s.total_block_bytes) + ", \"matched\": " + decimal_text(s.matched);
    if (s.not_searched) j += ", \"not_searched\": " + decimal_text(s.not_searched);
    j += "}}";
  }
  return out;
}

}  // namespace qz7::cloud::py

// The queryable-archive endpoints: the schema of a local or remote archive, and a
// predicate scan over it.
//
// Cells inside the system are texts with one character per source byte. Texts that
// come in as JSON (column names, predicate values) are turned into that form from
// their UTF-8 bytes; cells and names that go out in a reply are their bytes read as
// UTF-8, with U+FFFD where they are not valid UTF-8.
#include <algorithm>
#include <string>

#include "apps/desktop/py_desktop.h"
#include "framework/pushdown/predicates.h"
#include "framework/pushdown/py_predicates.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/text.h"
#include "framework/support/answer_bounds.h"
#include "framework/support/errors.h"
#include "framework/support/memory.h"
#include "interop/sql/py_temporal.h"
#include "interop/sql/py_typed.h"
#include "readers/common/py_readers.h"

namespace qz7::desktop::py {

namespace qp = qz7::py;

namespace {

constexpr long kMaxLimit = 100000;
constexpr long kDefaultLimit = 1000;
// The rows of an answer, with the reply the server writes of them, hold about this
// many times what the rows count; a cell counts its text and the objects holding it.
constexpr uint64_t kAnswerShare = 8;
constexpr uint64_t kCellCost = 64;

// What a row of the answer counts toward its room: each cell's text and kCellCost.
uint64_t row_cost(py::handle row) {
  uint64_t cost = 0;
  for (py::handle cell : row) {
    cost += kCellCost;
    if (PyUnicode_Check(cell.ptr())) cost += static_cast<uint64_t>(PyUnicode_GET_LENGTH(cell.ptr()));
  }
  return cost;
}

py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

bool is_true(py::handle value) {
  const int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

[[noreturn]] void raise(PyObject* type, py::handle message) {
  PyErr_SetObject(type, message.ptr());
  throw py::error_already_set();
}

// A text from a request as the system holds cell text: its UTF-8 bytes, one
// character each. Anything else, and ASCII text, as it is.
py::object cell_text(py::handle value) {
  if (!PyUnicode_Check(value.ptr()) || PyUnicode_IS_ASCII(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  py::object bytes = steal(PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass"));
  return steal(PyUnicode_DecodeLatin1(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()), nullptr));
}

// A cell or name of the system (one character per byte) as text for a reply.
py::object reply_text(py::handle value) {
  PyObject* v = value.ptr();
  if (!PyUnicode_Check(v) || PyUnicode_IS_ASCII(v) || PyUnicode_KIND(v) != PyUnicode_1BYTE_KIND)
    return py::reinterpret_borrow<py::object>(value);
  return steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(v)), PyUnicode_GET_LENGTH(v),
                                    "replace"));
}

// A list of reply texts of the items of a sequence (a row, a list of names).
py::list reply_list(py::handle items) {
  py::list out;
  for (py::handle item : items) out.append(reply_text(item));
  return out;
}

// A JSON value as the request wrote it, for a message.
py::str json_text(py::handle value) {
  return py::module_::import("json").attr("dumps")(value, py::arg("ensure_ascii") = false);
}

// The column key of a "where" member: the integer the whole key denotes when the key
// without its leading "-" is digits, else the key as a name; ValueError for a key
// that passes that test and denotes no integer ("--5", a superscript digit).
py::object column_key(py::handle key) {
  py::object digits = py::reinterpret_borrow<py::object>(key).attr("lstrip")("-");
  if (!is_true(digits.attr("isdigit")())) return cell_text(key);
  if (PyObject* n = PyLong_FromUnicodeObject(key.ptr(), 10)) return steal(n);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();
  raise(PyExc_ValueError, py::str("the column {} is not a column number (0, 1, ... or -1 for the last)").format(
                              json_text(key)));
}

// What predicate gives for a range of texts: (kTexts, the refusal of json_range).
constexpr const char* kTexts = "texts";

// The predicate of a "where" member: ["=", v, ...] gives ("=", v), [lo, hi] with
// numbers or null gives (lo, hi) (json_range); a range with a text that is no number
// gives (kTexts, json_range's refusal), which only a column of dates or timestamps
// takes; any other list is refused naming the two forms.
py::object predicate(py::handle key, py::handle list) {
  if (!PyList_Check(list.ptr()))
    raise(PyExc_TypeError, py::str("the predicate of column {!r} must be a list: [min, max] or [\"=\", value]")
                               .format(key));
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  if (n == 0) raise(PyExc_ValueError, py::str("the predicate of column {!r} is an empty list").format(key));
  py::tuple items(n);
  for (Py_ssize_t i = 0; i < n; ++i) items[i] = cell_text(PyList_GET_ITEM(list.ptr(), i));
  const int eq = PyObject_RichCompareBool(items[0].ptr(), py::str("=").ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  if (eq == 1) {
    if (n < 2) raise(PyExc_ValueError, py::str("the predicate of column {!r} has \"=\" without a value").format(key));
    // A value sent as a JSON string is a text; typed_by_columns compares it as a value
    // of its column's type where that type decides.
    return pushdown::py::equality_predicate(items[1]);
  }
  try {
    return pushdown::py::json_range(key, list);
  } catch (const ValueError& e) {
    // Texts bound only a column of dates or timestamps (typed_by_columns), which the
    // column's reader tells: until then the refusal is kept.
    return py::make_tuple(kTexts, py::str(e.what()));
  }
}

// The where mapping of a query body's "where" member, in member order.
py::dict where_of(py::handle where) {
  py::dict out;
  if (where.is_none() || !is_true(where)) return out;
  if (!PyDict_Check(where.ptr()))
    raise(PyExc_TypeError, py::str("\"where\" must be an object of column: [min, max]"));
  for (auto kv : py::reinterpret_borrow<py::dict>(where)) out[column_key(kv.first)] = predicate(kv.first, kv.second);
  return out;
}

// The "limit" member as int() reads it, capped at 100000; ValueError when negative or
// when int() does not read it.
long limit_of(py::dict request) {
  py::object given = request.contains("limit") ? py::object(request["limit"]) : py::object(py::int_(kDefaultLimit));
  PyObject* read = PyNumber_Long(given.ptr());
  if (!read) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError))
      throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_ValueError, py::str("\"limit\" must be a whole number of rows, not {}").format(json_text(given)));
  }
  py::object limit = steal(read);
  if (PyObject_RichCompareBool(limit.ptr(), py::int_(0).ptr(), Py_LT) == 1)
    raise(PyExc_ValueError, py::str("\"limit\" must not be negative: {}").format(limit));
  if (PyObject_RichCompareBool(limit.ptr(), py::int_(kMaxLimit).ptr(), Py_GT) == 1) return kMaxLimit;
  return limit.cast<long>();
}

py::object none_if_empty(const py::dict& d) { return d.empty() ? py::none() : py::object(d); }

// The where mapping with its keys resolved by the reader when the first key is a
// name (a name becomes its position in the reader's column names); the reader refuses
// a name behind a first key that is a number.
py::dict resolved(const py::dict& where, py::handle reader) {
  if (where.empty() || PyLong_Check((*where.begin()).first.ptr())) return where;
  py::dict out;
  for (auto kv : where) out[reader.attr("resolve")(kv.first)] = kv.second;
  return out;
}

// The where mapping (resolved: where_of's, its keys resolved) with each predicate as
// qz7 sql compares its literals where its column's type decides (py_typed.h): a JSON
// string as a value of the type a SQL engine reading the file gives the column ("05" is
// 5 on an integer column, a text on a text column), an integer past 64 bits exactly.
// request_where is the request's "where" member; a key the reader did not resolve to a
// column number of the table is left to the reader.
// Whether pred is predicate's range of texts.
bool texts_range(py::handle pred) {
  return PyTuple_Check(pred.ptr()) && PyTuple_GET_SIZE(pred.ptr()) == 2 &&
         PyUnicode_Check(PyTuple_GET_ITEM(pred.ptr(), 0)) &&
         PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(pred.ptr(), 0), kTexts) == 0;
}

py::dict typed_by_columns(py::handle request_where, const py::dict& resolved, py::handle reader) {
  if (resolved.empty()) return resolved;
  const int64_t ncols = qp::clamp_int(reader.attr("schema")[py::str("columns")]);
  // resolved's rule: every key goes through the reader when the first is a name.
  const bool by_name =
      !PyLong_Check(column_key((*py::reinterpret_borrow<py::dict>(request_where).begin()).first).ptr());
  py::dict typed;  // by resolved key, the predicate of the last member naming it, or None
  for (auto kv : py::reinterpret_borrow<py::dict>(request_where)) {
    py::object key = column_key(kv.first);
    if (by_name) key = reader.attr("resolve")(key);
    py::object p = py::none();
    const int64_t c = PyLong_Check(key.ptr()) ? qp::clamp_int(key) : -1;
    if (c >= 0 && c < ncols)
      if (py::object rec = qz7::py::sql::json_record(kv.second))
        p = texts_range(resolved.attr("get")(key)) ? qz7::py::sql::temporal_predicate(reader, kv.first, key, rec)
                                                   : qz7::py::sql::typed_predicate(reader, kv.first, key, rec);
    typed[key] = p;
  }
  py::dict out;
  for (auto kv : resolved) {
    py::object t = typed.attr("get")(kv.first);
    if (t.is_none() && texts_range(kv.second)) raise(PyExc_ValueError, py::str(kv.second[py::int_(1)]));
    out[kv.first] = t.is_none() ? py::reinterpret_borrow<py::object>(kv.second) : t;
  }
  return out;
}

// Refuses a range without a bound on a text column (as the reader of the request
// types it): it counts only the cells that read as numbers, none of a column of words,
// and so answers a question nobody asked. written holds the keys as the request wrote
// them, resolved the same members with their keys resolved, in the same order.
void refuse_unbounded_text_ranges(const py::dict& written, const py::dict& resolved, py::handle reader) {
  if (resolved.empty() || !py::hasattr(reader, "_meta")) return;
  py::object meta = reader.attr("_meta");
  if (!PyDict_Check(meta.ptr()) || !py::dict(meta).contains("coltypes")) return;
  py::list coltypes = py::list(py::dict(meta)["coltypes"]);
  const int64_t ncols = static_cast<int64_t>(coltypes.size());
  auto key = written.begin();
  for (auto kv : resolved) {
    py::handle as_written = (*key).first;
    ++key;
    py::handle pred = kv.second;
    if (!PyTuple_Check(pred.ptr()) || PyTuple_GET_SIZE(pred.ptr()) != 2 || !PyTuple_GET_ITEM(pred.ptr(), 0) ||
        PyTuple_GET_ITEM(pred.ptr(), 0) != Py_None || PyTuple_GET_ITEM(pred.ptr(), 1) != Py_None)
      continue;
    if (!PyLong_Check(kv.first.ptr())) continue;
    int64_t c = qp::clamp_int(kv.first);
    if (c < 0) c += ncols;
    if (c < 0 || c >= ncols || qp::clamp_int(coltypes[static_cast<size_t>(c)]) != pushdown::T_TEXT) continue;
    raise(PyExc_ValueError, py::str("column {} holds text: a range without a bound counts only its cells that read as "
                                    "numbers; give a min or a max").format(py::repr(reply_text(as_written))));
  }
}

[[noreturn]] void raise_no_source() { raise(PyExc_ValueError, py::str("no \"path\" or \"url\" given")); }

// Refuses, before the scan, a "select" whose answer would be out of bounds for the
// table of reader (its schema's "rows" and "columns").
void check_answer_size(py::handle select, py::handle reader) {
  if (select.is_none()) return;
  const Py_ssize_t projected = PyObject_Size(select.ptr());
  if (projected < 0) {
    PyErr_Clear();  // the scan says what is wrong with it
    return;
  }
  py::object schema = reader.attr("schema");
  const auto count = [&](const char* name) {
    return static_cast<uint64_t>(std::max<int64_t>(0, qp::clamp_int(schema[py::str(name)])));
  };
  if (const auto refusal = answer_refusal(static_cast<uint64_t>(projected), count("columns"), count("rows")))
    raise(PyExc_ValueError, qp::utf8_str(*refusal));
}

}  // namespace

py::object open_reader(py::handle path_arg) {
  py::module_ os = py::module_::import("os");
  py::object path = os.attr("fspath")(path_arg);
  if (!is_true(os.attr("path").attr("isfile")(path))) raise(PyExc_FileNotFoundError, path);
  return qz7::readers::py::answer_reader(path);
}

py::tuple api_schema(py::handle params) {
  py::object url = params.attr("get")("url");
  py::dict answer;
  if (!url.is_none() && is_true(url)) {
    py::object remote = py::module_::import("qz7remote").attr("RemoteQZ7")(url);
    answer["schema"] = remote.attr("schema");
    answer["remote"] = true;
    answer["header_bytes_fetched"] = remote.attr("http_bytes");
    return py::make_tuple(200, answer);
  }
  py::object path = params.attr("get")("path");
  if (path.is_none()) raise_no_source();
  py::object reader = desktop_module().attr("_reader")(path);
  py::dict schema(reader.attr("schema"));
  if (schema.contains("fields") && !schema["fields"].is_none()) schema["fields"] = reply_list(schema["fields"]);
  answer["schema"] = schema;
  // A table without a header row has no names: null.
  py::object names = reader.attr("column_names")();
  answer["columns"] = names.is_none() ? names : py::object(reply_list(names));
  answer["remote"] = false;
  return py::make_tuple(200, answer);
}

py::tuple api_query(py::handle body) {
  py::object request;
  {
    qp::ByteView raw(body);
    py::module_ json = py::module_::import("json");
    try {
      request = raw.view().empty() ? json.attr("loads")("{}") : json.attr("loads")(body);
    } catch (py::error_already_set& e) {
      // json's own words say where the text stops being JSON.
      if (!e.matches(PyExc_ValueError)) throw;
      raise(PyExc_ValueError, py::str("the request body is not JSON: ") + py::str(e.value()));
    }
  }
  if (!PyDict_Check(request.ptr())) raise(PyExc_TypeError, py::str("the request body must be a JSON object"));
  py::dict req = request;
  py::dict where = where_of(req.attr("get")("where"));
  py::object select = req.attr("get")("select");
  // Column numbers only: names in "select" are not resolved.
  if (PyList_Check(select.ptr()))
    for (py::handle c : select)
      if (!PyLong_Check(c.ptr()))
        raise(PyExc_ValueError, py::str("\"select\" lists column numbers (0, 1, ...), not {}").format(json_text(c)));
  const long limit = limit_of(req);

  // The answer a few row groups at a time: the first `limit` rows are kept, the
  // others counted.
  py::object batches;
  py::object url = req.attr("get")("url");
  if (is_true(url)) {
    // The remote reader reads the names (the first row's blocks) only for a name.
    py::object remote = py::module_::import("qz7remote").attr("RemoteQZ7")(url);
    const py::dict written = where;
    where = typed_by_columns(req.attr("get")("where"), resolved(where, remote), remote);
    refuse_unbounded_text_ranges(written, where, remote);
    check_answer_size(select, remote);
    batches = remote.attr("_query_batches")(none_if_empty(where), select);
  } else {
    if (!req.contains("path")) raise_no_source();
    if (!PyUnicode_Check(req["path"].ptr()))
      raise(PyExc_ValueError, py::str("\"path\" must be a text (a file path), not {}").format(json_text(req["path"])));
    py::object reader = desktop_module().attr("_reader")(req["path"]);
    const py::dict written = where;
    where = typed_by_columns(req.attr("get")("where"), resolved(where, reader), reader);
    refuse_unbounded_text_ranges(written, where, reader);
    check_answer_size(select, reader);
    batches = reader.attr("_scan_batches")(none_if_empty(where), select);
  }
  // The first `limit` rows, as many as fit an eighth of the budget: an answer cut
  // by its room is truncated as one cut by its limit is.
  const uint64_t room = budget_in_force() / kAnswerShare;
  uint64_t held = 0;
  bool full = limit <= 0;
  py::list out_rows;
  Py_ssize_t found = 0;
  for (py::handle batch : batches) {
    for (py::handle row : batch) {
      if (full) break;
      held += row_cost(row);
      full = held > room;
      if (full) break;
      out_rows.append(reply_list(row));
      full = static_cast<long>(out_rows.size()) >= limit;
    }
    found += py::len(batch);
  }
  py::dict answer;
  answer["rows"] = out_rows;
  answer["row_count"] = py::len(out_rows);
  answer["truncated"] = found > static_cast<Py_ssize_t>(out_rows.size());
  answer["stats"] = qz7::readers::py::reader_stats(batches.attr("stats"));
  return py::make_tuple(200, answer);
}

}  // namespace qz7::desktop::py

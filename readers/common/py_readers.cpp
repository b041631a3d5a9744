#include "readers/common/py_readers.h"

#include <vector>

#include "codecs/qcolumnar/py_common.h"
#include "codecs/qcolumnar/py_predicates.h"
#include "framework/container/format.h"
#include "framework/container/py_container.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/text.h"
#include "readers/common/range_file.h"

namespace qz7::readers::py {

namespace qcpy = qz7::qcolumnar::py;

namespace {

py::dict stats_dict(const qcolumnar::ScanStats& s) {
  py::dict d;
  d["groups_scanned"] = qcpy::int_from_u128(s.groups_scanned);
  d["total_groups"] = qcpy::int_from_u128(s.total_groups);
  d["groups_skipped"] = qcpy::int_from_u128(s.groups_skipped);
  d["blocks_read"] = qcpy::int_from_u128(s.blocks_read);
  d["bytes_read"] = qcpy::int_from_u128(s.bytes_read);
  d["total_block_bytes"] = qcpy::int_from_u128(s.total_block_bytes);
  d["matched"] = qcpy::int_from_u128(s.matched);
  return d;
}

// One tuple of Latin-1 texts per row; a column repeated in the projection shares one
// str per row.
py::list rows_list(const qcolumnar::QueryResult& r) {
  const size_t width = r.projection.size();
  std::vector<size_t> first(width);
  for (size_t k = 0; k < width; ++k) {
    first[k] = k;
    for (size_t j = 0; j < k; ++j) {
      if (r.projection[j] == r.projection[k]) {
        first[k] = j;
        break;
      }
    }
  }
  const size_t nrows = static_cast<size_t>(r.nrows);
  PyObject* rows = PyList_New(static_cast<Py_ssize_t>(nrows));
  if (!rows) throw py::error_already_set();
  py::list out = py::reinterpret_steal<py::list>(rows);
  const std::string_view* cell = r.cells.data();
  for (size_t i = 0; i < nrows; ++i) {
    PyObject* row = PyTuple_New(static_cast<Py_ssize_t>(width));
    if (!row) throw py::error_already_set();
    PyList_SET_ITEM(rows, static_cast<Py_ssize_t>(i), row);
    for (size_t k = 0; k < width; ++k) {
      PyObject* s;
      if (first[k] != k) {
        s = PyTuple_GET_ITEM(row, static_cast<Py_ssize_t>(first[k]));
        Py_INCREF(s);
      } else {
        s = PyUnicode_DecodeLatin1(cell[k].data(), static_cast<Py_ssize_t>(cell[k].size()), nullptr);
        if (!s) throw py::error_already_set();
      }
      PyTuple_SET_ITEM(row, static_cast<Py_ssize_t>(k), s);
    }
    cell += width;
  }
  return out;
}

}  // namespace

void install_reader_error_translators() {
  qz7::py::install_error_translators();
  qz7::py::install_container_error_translator();
  // Registered last, so tried first.
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const TruncatedVarint& e) {
      PyErr_SetString(PyExc_EOFError, e.what());
    }
  });
}

py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

bool equals(py::handle a, py::handle b) {
  const int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

Kind queryable_kind(py::handle codec_ids, std::string_view head, py::handle path) {
  std::optional<Kind> k;
  if (head.substr(0, 4) == container::MAGIC && head.size() > 4) k = kind_of_id(codec_ids, static_cast<uint8_t>(head[4]));
  if (!k)
    raise_not_queryable(repr_text(path) +
                        " is not a queryable QZ-7 file; re-compress with `qz7 compress qcolumnar ...` (CSV) or "
                        "`qz7 compress qjson ...` (NDJSON)");
  return *k;
}

void raise_not_queryable(const std::string& message) {
  py::object cls = qz7::py::import_name("qz7reader", "NotQueryable");
  PyErr_SetObject(cls.ptr(), py::str(message).ptr());
  throw py::error_already_set();
}

std::string repr_text(py::handle obj) { return qz7::py::text_of(py::repr(obj)); }

std::optional<Kind> kind_of_id(py::handle codec_ids, int id) {
  py::object ids = py::reinterpret_borrow<py::object>(codec_ids);
  py::int_ value(id);
  if (equals(value, ids[py::str("qcolumnar")])) return Kind::qcolumnar;
  if (equals(value, ids[py::str("qjson")])) return Kind::qjson;
  return std::nullopt;
}

py::str reference_text(py::handle col) {
  if (PyUnicode_Check(col.ptr())) return py::reinterpret_borrow<py::str>(col);
  return py::reinterpret_steal<py::str>(steal(PyObject_Str(col.ptr())).release());
}

py::object digit_reference(py::handle text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  const int kind = PyUnicode_KIND(text.ptr());
  const void* data = PyUnicode_DATA(text.ptr());
  Py_ssize_t i = 0;
  while (i < n && PyUnicode_READ(kind, data, i) == '-') ++i;
  if (i == n) return py::object();
  for (Py_ssize_t k = i; k < n; ++k)
    if (!Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, k))) return py::object();
  return steal(PyLong_FromUnicodeObject(text.ptr(), 10));
}

Py_ssize_t name_position(py::handle names, py::handle text) {
  const Py_ssize_t n = PyList_GET_SIZE(names.ptr());
  for (Py_ssize_t i = 0; i < n; ++i)
    if (equals(PyList_GET_ITEM(names.ptr(), i), text)) return i;
  return -1;
}

size_t column_index(py::handle col, size_t ncols) {
  if (!PyLong_Check(col.ptr())) {
    PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(col.ptr())->tp_name);
    throw py::error_already_set();
  }
  const int64_t c = qz7::py::clamp_int(col);
  if (c < 0 || static_cast<uint64_t>(c) >= ncols)
    throw IndexError("column " + qz7::py::text_of(col) + " is outside 0.." + std::to_string(int64_t(ncols) - 1) +
                     " (the table has " + std::to_string(ncols) + " columns)");
  return static_cast<size_t>(c);
}

py::list coltypes_list(const Footer& f) {
  py::list out;
  for (uint8_t t : f.coltypes) out.append(py::int_(t));
  return out;
}

py::tuple scan(const Footer& f, py::handle coltypes, const QueryStreams& streams, py::handle where,
               py::handle select, int64_t workers, const qcolumnar::BlockFetch* fetch) {
  std::vector<qcolumnar::Matcher> matchers = qcpy::matchers_from(qcpy::norm_predicates(where, coltypes));
  std::optional<std::vector<int64_t>> projection;
  if (!select.is_none()) {
    std::vector<int64_t> cols;
    for (py::handle c : py::iter(select)) cols.push_back(qz7::py::clamp_int(c));
    projection = std::move(cols);
  }
  const uint64_t ceiling = qcpy::max_block_out();
  qcolumnar::QueryResult result;
  {
    py::gil_scoped_release nogil;
    result = run_scan(f, streams, std::move(matchers), std::move(projection), workers, ceiling, fetch);
  }
  return py::make_tuple(rows_list(result), stats_dict(result.stats));
}

py::dict schema_dict(Kind kind, py::handle meta, std::optional<uint64_t> blocks_len, py::handle codec,
                     py::handle streams) {
  py::object m = py::reinterpret_borrow<py::object>(meta);
  py::dict schema;
  schema["kind"] = py::str(kind_name(kind));
  schema["rows"] = m[py::str("nlines")];
  schema["structured"] = m[py::str("n_struct")];
  schema["columns"] = m[py::str("ncols")];
  py::list words;
  const py::int_ t_int(qcolumnar::T_INT), t_dec(qcolumnar::T_DEC);
  for (py::handle code : m[py::str("coltypes")])
    words.append(py::str(equals(code, t_int) ? "int" : equals(code, t_dec) ? "dec" : "text"));
  schema["coltypes"] = words;
  schema["row_groups"] = m[py::str("nrg")];
  schema["row_group"] = m[py::str("rg")];
  if (!blocks_len) throw KeyError("blocks");
  schema["compressed_block_bytes"] = py::int_(*blocks_len);
  if (kind == Kind::qjson) {
    schema["fields"] = py::reinterpret_borrow<py::object>(codec).attr("field_names")(streams);
  } else {
    schema["delimiter"] = m[py::str("delim")];
  }
  return schema;
}

py::list text_list(const std::vector<std::string>& texts) {
  py::list out;
  for (const auto& t : texts) out.append(qz7::py::latin1_str(t));
  return out;
}

}  // namespace qz7::readers::py

#include "codecs/qcolumnar/py_query.h"

#include <memory>
#include <optional>
#include <vector>

#include "codecs/qcolumnar/query.h"
#include "codecs/qcolumnar/py_common.h"
#include "codecs/qcolumnar/py_layout.h"
#include "codecs/qcolumnar/py_predicates.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/stream_dict.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"

namespace qz7::qcolumnar::py {

py::dict stats_dict(const ScanStats& s) {
  py::dict d;
  d["groups_scanned"] = int_from_u128(s.groups_scanned);
  d["total_groups"] = int_from_u128(s.total_groups);
  d["groups_skipped"] = int_from_u128(s.groups_skipped);
  d["blocks_read"] = int_from_u128(s.blocks_read);
  d["bytes_read"] = int_from_u128(s.bytes_read);
  d["total_block_bytes"] = int_from_u128(s.total_block_bytes);
  d["matched"] = int_from_u128(s.matched);
  // Only a table that holds rows no scan tests says how many.
  if (s.not_searched) d["not_searched"] = int_from_u128(s.not_searched);
  return d;
}

py::list rows_list(const QueryResult& r) {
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

std::optional<std::vector<int64_t>> projection_of(py::handle projection) {
  if (projection.is_none()) return std::nullopt;
  std::vector<int64_t> cols;
  for (py::handle c : py::iter(projection)) cols.push_back(qz7::py::clamp_int(c));
  return cols;
}

namespace {

// Carries a Python error raised by read_block across the C++ query.
struct CallbackFailed {};

}  // namespace

py::tuple query_method(py::handle, py::handle streams, py::handle predicates, py::handle projection,
                       py::handle read_block) {
  qz7::py::StreamLookup lookup(streams);
  QueryRequest req;
  req.meta = lookup.require("meta");
  req.index = lookup.require("index");
  req.blocks = lookup.find("blocks");
  // The footer is read before the predicates, so its errors come first.
  const Meta meta = parse_meta(req.meta);
  parse_index(req.index, meta.nrg, meta.coltypes);
  req.matchers = matchers_from(norm_predicates(predicates, coltypes_list(meta.coltypes)));
  req.projection = projection_of(projection);
  if (auto bloom = lookup.find("bloom")) req.bloom = *bloom;
  if (auto verbatim = lookup.find("verbatim")) req.not_searched = verbatim_rows(*verbatim);
  const int64_t workers = decode_workers();
  const uint64_t ceiling = max_block_out();

  std::optional<py::error_already_set> callback_error;
  BlockFetch fetch = [&](u128 off, u128 clen) -> std::string {
    py::gil_scoped_acquire gil;
    try {
      py::object got = py::reinterpret_borrow<py::object>(read_block)(int_from_u128(off), int_from_u128(clen));
      const qz7::py::ByteView view(got);
      return std::string(view.view());
    } catch (py::error_already_set& e) {
      callback_error.emplace(std::move(e));
      throw CallbackFailed{};
    }
  };
  QueryResult result;
  try {
    py::gil_scoped_release nogil;
    result = run_query(req, workers, ceiling, read_block.is_none() ? nullptr : &fetch);
  } catch (const CallbackFailed&) {
    throw std::move(*callback_error);
  }
  return py::make_tuple(rows_list(result), stats_dict(result.stats));
}

}  // namespace qz7::qcolumnar::py

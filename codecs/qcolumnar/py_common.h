// Conversions shared by the binding files of codec_qcolumnar.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "codecs/qcolumnar/layout.h"
#include "framework/pushdown/py_predicates.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"

namespace qz7::qcolumnar::py {

namespace py = pybind11;

// An attribute of module codec_qcolumnar as it is now (tests may replace the worker
// counts and the decode ceiling).
py::object module_attr(const char* name);

// module_attr as an integer, clamped to the 64-bit range (TypeError for a non-integer).
int64_t module_int(const char* name);

// The worker counts and the block decode ceiling, read at call time.
inline int64_t encode_workers() { return module_int("ENCODE_WORKERS"); }
// The threads one encode keeps busy: encode_workers(), no more than the command may
// (threads.h: thread_limit, QZ7_THREADS).
int64_t encode_threads();
inline int64_t decode_workers() { return module_int("DECODE_WORKERS"); }
uint64_t max_block_out();

// A count or size argument: an integer clamped to 0 .. 2^63 - 1 (TypeError for a non-integer).
inline uint64_t size_arg(py::handle value) {
  const int64_t v = qz7::py::clamp_int(value);
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// The rows per group for one encode: arg when it is true as a value, else
// self.row_group; a positive integer below 2^63, else ValueError "<domain>: the row
// group size must be a positive integer, not <repr>".
uint64_t row_group_of(py::handle self, py::handle arg, const char* domain);

// The counts every encode of the queryable layouts reports, in this order: rows,
// structured, verbatim, columns, row_groups, row_group.
template <class Result>
py::dict encode_counts(const Result& r) {
  py::dict d;
  d["rows"] = py::int_(r.rows);
  d["structured"] = py::int_(r.structured);
  d["verbatim"] = py::int_(r.verbatim);
  d["columns"] = py::int_(r.columns);
  d["row_groups"] = py::int_(r.row_groups);
  d["row_group"] = py::int_(r.row_group);
  return d;
}

// The conversions of 128-bit integers and of texts seen as bytes are the binding
// helpers' own; these names keep them at hand for the codec's binding files.
using qz7::py::AnyText;
using qz7::py::hash_bytes;
using qz7::py::int_from_i128;
using qz7::py::int_from_u128;
using qz7::py::latin1_bytes;
using qz7::py::TextPair;
using qz7::py::u128_from_int;

// The predicate forms are the pushdown floor's.
using pushdown::py::matchers_from;
using pushdown::py::norm_predicates;
using pushdown::py::num_from;

// value as Python truth (PyObject_IsTrue).
using qz7::py::truthy;

}  // namespace qz7::qcolumnar::py

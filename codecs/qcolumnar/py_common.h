// Conversions shared by the binding files of codec_qcolumnar.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "codecs/qcolumnar/layout.h"
#include "framework/pybridge/objects.h"

namespace qz7::qcolumnar::py {

namespace py = pybind11;

// An attribute of module codec_qcolumnar as it is now (tests may replace the worker
// counts and the decode ceiling).
py::object module_attr(const char* name);

// module_attr as an integer, clamped to the 64-bit range (TypeError for a non-integer).
int64_t module_int(const char* name);

// The worker counts and the block decode ceiling, read at call time.
inline int64_t encode_workers() { return module_int("ENCODE_WORKERS"); }
inline int64_t decode_workers() { return module_int("DECODE_WORKERS"); }
uint64_t max_block_out();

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

// Python ints of 128-bit values.
py::object int_from_i128(i128 v);
py::object int_from_u128(u128 v);

// A Python int as a saturated unsigned 128-bit value (negative gives 0). TypeError for a
// non-integer.
u128 u128_from_int(py::handle value);

// A str seen as bytes, in place when its characters are all below U+0100 (Latin-1),
// else through UTF-8 with lone surrogates kept: the double quote and every delimiter
// are whole characters, so splitting and quote tests on these bytes are exact.
class AnyText {
 public:
  // TypeError for a non-str.
  explicit AnyText(py::handle s, const char* what = "argument");
  std::string_view bytes() const { return view_; }
  bool latin1() const { return latin1_; }
  // A str of a piece of bytes() (same encoding).
  py::str str(std::string_view piece) const;

 private:
  py::object utf8_;  // keeps the UTF-8 copy alive
  std::string_view view_;
  bool latin1_ = true;
};

// Both texts in one encoding: Latin-1 views when both allow it, else UTF-8.
struct TextPair {
  TextPair(py::handle a, py::handle b);
  std::string_view a, b;
  bool latin1;
  py::str str(std::string_view piece) const;

 private:
  py::object ka_, kb_;
};

// The text's Latin-1 bytes for hashing: one "?" for each character above U+00FF
// (lone surrogates included). TypeError for a non-str.
std::string hash_bytes(py::handle s);

// The Latin-1 bytes of a str compared with cells into out; false when it holds a
// character above U+00FF (it then equals no cell). TypeError for a non-str.
bool latin1_bytes(py::handle s, std::string& out);

// value as Python truth (PyObject_IsTrue).
using qz7::py::truthy;

}  // namespace qz7::qcolumnar::py

/*
 * Exposes the bloom filter functions to Python and builds the filter stream of a table's text
 * columns. Values pass through hash_bytes on both the building and the testing side, so a value is
 * looked up under the bytes it was stored with. Sizes travel as u128 or as Python integers, so
 * large ones are not cut to 64 bits on the way. Work on Python objects needs the interpreter lock;
 * only bloom_build, which sees plain strings, runs without it.
 */
#include "codecs/qcolumnar/py_bloom.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "codecs/qcolumnar/bloom.h"
#include "codecs/qcolumnar/layout.h"
#include "codecs/qcolumnar/py_common.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/ints.h"
#include "framework/support/errors.h"

namespace qz7::qcolumnar::py {
namespace {

// The positions of a value, handed out lazily (stops after BLOOM_K).
class PositionIterator {
 public:
  PositionIterator(std::string bytes, u128 m) : bytes_(std::move(bytes)), m_(m) {}
  uint64_t next() {
    // Tested before the size, so an exhausted iterator keeps ending the loop. A filter of 0 bits
    // raises at the first step, not when the iterator is made.
    if (i_ >= BLOOM_K) throw py::stop_iteration();
    if (m_ == 0) throw ValueError("bloom filter of 0 bits");
    // The positions object is made once, on the first request, and reused for the later ones.
    if (!pos_) pos_.emplace(bytes_, m_);
    return pos_->at(i_++);
  }

 private:
  std::string bytes_;
  u128 m_;
  unsigned i_ = 0;
  std::optional<BloomPositions> pos_;
};

py::object bloom_m_py(py::handle n) {
  // Any size: t = max(64, 12 n), raised to a multiple of 8.
  py::object t = py::reinterpret_borrow<py::object>(n) * py::int_(12);
  if (t < py::int_(64)) t = py::int_(64);
  // Adding 7 before the floor division rounds up: n = 5 gives 60, raised to 64; n = 6 gives 72,
  // kept; n = 7 gives 84, then 91 // 8 = 11 and 88.
  return (t + py::int_(7)).attr("__floordiv__")(8) * py::int_(8);
}

py::object fnv1a_py(py::handle data, py::handle seed) {
  const qz7::py::ByteView view(data);
  // With no data the seed object itself comes back, even when it is negative or wider than 64
  // bits.
  if (view.view().empty()) return py::reinterpret_borrow<py::object>(seed);
  // The low 64 bits of the seed decide every step.
  py::object low = py::reinterpret_borrow<py::object>(seed).attr("__and__")(py::int_(UINT64_MAX));
  // The mask makes the cast fit for any integer seed: -1 becomes 2^64 - 1.
  return py::int_(fnv1a(view.view(), low.cast<uint64_t>()));
}

py::bytearray bloom_build_py(py::handle distinct, py::handle m) {
  const u128 bits = u128_from_int(m);
  std::vector<std::string> owned;
  for (py::handle v : py::iter(distinct)) owned.push_back(hash_bytes(v));
  // Views are taken only once owned is complete: a growing vector moves its strings, and the views
  // would be left pointing at the old places.
  std::vector<std::string_view> views(owned.begin(), owned.end());
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = bloom_build(views, bits);
  }
  return py::bytearray(out.data(), out.size());
}

bool bloom_maybe_py(py::handle bits, py::handle m, py::handle value) {
  const qz7::py::ByteView view(bits);
  return bloom_maybe(view.view(), u128_from_int(m), hash_bytes(value));
}

py::bytes build_bloom_stream_py(py::handle cols, py::handle coltypes, py::handle nrg, py::handle rg,
                                py::handle n_struct) {
  py::list types = py::list(py::reinterpret_borrow<py::object>(coltypes));
  std::vector<size_t> text_cols;
  for (size_t c = 0; c < types.size(); ++c) {
    // Types are compared as Python objects, so an entry of another kind is just not a text column,
    // unless its comparison raises.
    const int eq = PyObject_RichCompareBool(types[c].ptr(), py::int_(T_TEXT).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) text_cols.push_back(c);
  }
  const int64_t groups = qz7::py::clamp_int(nrg);
  if (text_cols.empty() || groups <= 0) return py::bytes();
  const int64_t rows = qz7::py::clamp_int(rg), total = qz7::py::clamp_int(n_struct);
  py::object columns = py::reinterpret_borrow<py::object>(cols);
  std::string body;
  uint64_t nf = 0;
  std::vector<std::string> owned;
  std::vector<std::string_view> cells;
  for (int64_t g = 0; g < groups; ++g) {
    // lo = g * rg, hi = min((g + 1) * rg, n_struct), clipped like a slice.
    const __int128 lo = static_cast<__int128>(g) * rows;
    __int128 hi = static_cast<__int128>(g + 1) * rows;
    // The last group may be short: with rg 4 and n_struct 10, group 2 starts at 8 and ends at 10
    // instead of 12.
    if (hi > total) hi = total;
    for (size_t c : text_cols) {
      py::object col = columns[py::int_(c)];
      const Py_ssize_t len = py::len(col);
      // Both ends are also clipped to the column's own length, so a column shorter than n_struct
      // yields fewer cells and no index error. When a reaches b, the group has no cells.
      const __int128 a = lo < 0 ? 0 : (lo > len ? len : lo);
      const __int128 b = hi < 0 ? 0 : (hi > len ? len : hi);
      owned.clear();
      for (__int128 i = a; i < b; ++i) owned.push_back(hash_bytes(col[py::int_(static_cast<int64_t>(i))]));
      // Filled after owned is complete, for the same reason as in bloom_build_py.
      cells.assign(owned.begin(), owned.end());
      // Entries are appended by row group, then by column. nf counts only those really added,
      // because finish_bloom_stream is given that count along with the body.
      if (append_bloom_entry(body, static_cast<uint64_t>(g), c, cells)) ++nf;
    }
  }
  const std::string out = finish_bloom_stream(body, nf);
  return qz7::py::to_bytes(out);
}

py::dict parse_bloom_stream_py(py::handle blob) {
  py::dict out;
  // None is answered before a buffer view is asked for, as None offers no buffer.
  if (blob.is_none()) return out;
  const qz7::py::ByteView view(blob);
  for (const auto& [key, filter] : parse_bloom_stream(view.view())) {
    // Keys and filter sizes go back as Python integers, so 128-bit values from the stream survive
    // unchanged.
    out[py::make_tuple(int_from_u128(key.first), int_from_u128(key.second))] =
        py::make_tuple(int_from_u128(filter.first), qz7::py::to_bytes(filter.second));
  }
  return out;
}

}  // namespace

void bind_bloom_functions(py::module_& m) {
  py::class_<PositionIterator>(m, "_BloomPositions", "The bit positions of one value, computed lazily.")
      .def("__iter__", [](py::handle self) { return py::reinterpret_borrow<py::object>(self); })
      .def("__next__", &PositionIterator::next);
  m.def("_bloom_m", &bloom_m_py, py::arg("n"), "Filter size in bits for n distinct values.");
  m.def("_fnv1a", &fnv1a_py, py::arg("data"), py::arg("seed"), "64-bit FNV-1a of data from the start value seed.");
  m.def(
      "_bloom_hashes",
      [](py::handle value, py::handle m) { return PositionIterator(hash_bytes(value), u128_from_int(m)); },
      py::arg("value"), py::arg("m"), "Lazy iterator of the bit positions of value in a filter of m bits.");
  m.def("_bloom_build", &bloom_build_py, py::arg("distinct"), py::arg("m"),
        "A bytearray of m // 8 bytes with the positions of every value set.");
  m.def("_bloom_maybe", &bloom_maybe_py, py::arg("bits"), py::arg("m"), py::arg("value"),
        "False when the filter proves value absent, True when it may be present.");
  m.def("_build_bloom_stream", &build_bloom_stream_py, py::arg("cols"), py::arg("coltypes"), py::arg("nrg"),
        py::arg("rg"), py::arg("n_struct"), "The bloom stream of a table's text columns; empty when no filter qualifies.");
  m.def("_parse_bloom_stream", &parse_bloom_stream_py, py::arg("blob"),
        "{(g, c): (m, bits)} of a bloom stream; empty for None or empty bytes.");
}

}  // namespace qz7::qcolumnar::py

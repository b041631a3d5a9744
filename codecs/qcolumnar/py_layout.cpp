/*
 * Converts the columnar footer between its parsed C++ form and Python objects. The meta bytes
 * become a dict, and parse_index_py takes such a mapping back to learn the grid shape and column
 * types that the index bytes are parsed with. Each parsed entry then leaves as a tuple.
 */
#include "codecs/qcolumnar/py_layout.h"

#include <vector>

#include "codecs/qcolumnar/py_common.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"

namespace qz7::qcolumnar::py {

py::dict meta_dict(const Meta& meta) {
  py::dict d;
  d["nlines"] = int_from_u128(meta.nlines);
  d["trailing"] = py::int_(meta.trailing);
  d["delim"] = qz7::py::latin1_str(meta.delim);
  d["ncols"] = int_from_u128(meta.ncols);
  d["rg"] = int_from_u128(meta.rg);
  d["n_struct"] = int_from_u128(meta.n_struct);
  d["nrg"] = int_from_u128(meta.nrg);
  d["coltypes"] = coltypes_list(meta.coltypes);
  if (meta.cells.csv_values) {
    // Present only in a meta with the cell record: its cells are read by their values,
    // as CSV fields ("csv") or cut by the plain split ("plain").
    d["cells"] = py::str(meta.cells.quotes ? "csv" : "plain");
    d["header"] = py::bool_(meta.cells.header);
    // Rows are RFC 4180 records whose cells may hold line breaks.
    d["records"] = py::bool_(meta.cells.records);
  }
  return d;
}

py::dict parse_meta_py(py::handle meta) {
  const qz7::py::ByteView view(meta);
  return meta_dict(parse_meta(view.view()));
}

py::tuple entry_tuple(const IndexEntry& e) {
  // A block without a zone keeps None for both bounds, so the tuple has four items in every case.
  py::object lo = py::none(), hi = py::none();
  if (e.zone == Zone::integer) {
    lo = int_from_i128(e.imin);
    hi = int_from_i128(e.imax);
  } else if (e.zone == Zone::decimal) {
    lo = py::float_(e.dmin);
    hi = py::float_(e.dmax);
  }
  return py::make_tuple(int_from_u128(e.off), int_from_u128(e.clen), lo, hi);
}

uint8_t type_code(py::handle t) {
  for (uint8_t code : {T_INT, T_DEC}) {
    // Python equality decides, so a float equal to the code matches too. A result of -1 means the
    // comparison itself raised, and that exception is passed on.
    const int eq = PyObject_RichCompareBool(t.ptr(), py::int_(code).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) return code;
  }
  return T_TEXT;
}

std::vector<uint8_t> type_codes(py::handle types, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t c = 0; c < n; ++c) {
    PyObject* t = PySequence_GetItem(types.ptr(), static_cast<Py_ssize_t>(c));
    if (!t) throw py::error_already_set();
    // PySequence_GetItem returns a new reference; stealing it lets the temporary object release it
    // even when type_code throws.
    out[c] = type_code(py::reinterpret_steal<py::object>(t));
  }
  return out;
}

py::list parse_index_py(py::handle index, py::handle m) {
  const qz7::py::ByteView view(index);
  py::object mapping = py::reinterpret_borrow<py::object>(m);
  const u128 nrg = u128_from_int(mapping["nrg"]);
  const u128 ncols = u128_from_int(mapping["ncols"]);
  // The counts come from the caller's mapping, so they are checked against the index length before
  // ncols is narrowed to size_t and sizes the vector in type_codes.
  if (grid_exceeds(nrg, ncols, view.view().size())) throw ValueError("qcolumnar index: block grid exceeds index size");
  py::list out;
  // An empty grid returns before "coltypes" is looked up, so a mapping without that key passes
  // here.
  if (nrg == 0 || ncols == 0) return out;
  // ncols is at most the index length here.
  py::object types = mapping["coltypes"];
  const std::vector<uint8_t> coltypes = type_codes(types, static_cast<size_t>(ncols));
  for (const auto& e : parse_index(view.view(), nrg, coltypes)) out.append(entry_tuple(e));
  return out;
}

}  // namespace qz7::qcolumnar::py

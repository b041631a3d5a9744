// The module-level value functions of codec_osm on Python objects:
// decode_signed_varint, decode_vocab, quant, fmt_coord, parse_ts, fmt_ts.
//
// Each takes the fast C++ road for the values the codecs write and hands every other
// argument to the interpreter's own arithmetic, so the results and errors are exactly
// those of the interpreter's float(), round(), format(), datetime and decode_varint.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::osm::py {

namespace py = pybind11;

// (value, new position) of the signed (zigzag) varint of buf at pos; values run from
// -2^69 to 2^69 - 1. Errors as decode_varint: "truncated varint", "varint too long".
py::tuple decode_signed_varint(py::handle buf, py::handle pos);

// The texts of the vocabulary block at the start of buf.
py::list decode_vocab(py::handle buf);

// round(float(s) * 1e7): OverflowError for an infinite product, ValueError for NaN.
py::object quant(py::handle s);

// f"{q / 1e7:.7f}".rstrip("0").rstrip(".")
py::str fmt_coord(py::handle q);

// Whole seconds since the epoch of datetime.strptime(ts, "%Y-%m-%dT%H:%M:%SZ") as UTC.
py::object parse_ts(py::handle ts);

// The UTC text "%Y-%m-%dT%H:%M:%SZ" of epoch seconds, with four year digits;
// ValueError outside the years 1..9999, OverflowError beyond the platform's time_t.
py::str fmt_ts(py::handle epoch);

}  // namespace qz7::osm::py

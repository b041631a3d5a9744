// Python integers of any size <-> the varint layer.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/support/varint.h"

namespace qz7::py {

namespace py = pybind11;

// A Python int holding v.
py::object int_from_u128(u128 v);
py::object int_from_i128(i128 v);

// A Python int as a saturated unsigned 128-bit value (negative gives 0). TypeError for a
// non-integer.
u128 u128_from_int(py::handle value);

// Appends the varint of a Python integer of any size. bool and objects with
// __index__ count as integers; anything else is a TypeError, a negative value a
// ValueError.
void put_varint_py(std::string& out, py::handle value);

// Appends the signed varint (zigzag) of a Python integer of any size.
void put_signed_varint_py(std::string& out, py::handle value);

// A Python integer of any size clamped to the 64-bit signed range (bool and objects
// with __index__ count as integers); TypeError for anything else.
int64_t clamp_int(py::handle value);

// A slice bound as the interpreter reads one: None gives nullopt, an integer is
// clamped to the 64-bit range, anything else is the interpreter's TypeError.
std::optional<int64_t> slice_bound(py::handle value);

// The pairs of a list of two-item lists of integers in 0 .. 2^64-1; nullopt for
// anything else (another type, bool, a negative number, a number past 64 bits).
std::optional<std::vector<std::pair<uint64_t, uint64_t>>> u64_pairs(py::handle pairs);

}  // namespace qz7::py

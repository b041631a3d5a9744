// Typed fields and row-major records on Python objects.
//
// A field type is compared by equality with the texts "ENUM", "VOCAB_ID",
// "VARINT", "FIXED_INT", "DELTA_INT", "TIMESTAMP_DELTA", "RAW_BYTES", in that
// order. The delta state lives in the caller's mapping under two keys:
// "_delta_key" (one slot shared by every DELTA_INT field of a stream) and "_ts_key"
// (one slot shared by every TIMESTAMP_DELTA field); an absent key counts as 0.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace qz7::py {

namespace py = pybind11;

// The field type names, in the order they are tried; also the module's constants.
inline constexpr const char* kFieldTypes[] = {"ENUM",      "VOCAB_ID",        "VARINT",   "FIXED_INT",
                                              "DELTA_INT", "TIMESTAMP_DELTA", "RAW_BYTES"};

// The 4 little-endian bytes of value packed as an unsigned 32-bit integer, with the
// interpreter's struct.error (and its messages) for anything struct.pack("<I")
// refuses.
uint32_t pack_u32(py::handle value);

// (first, second) of a pair, unpacked as "a, b = pair" does, with its errors.
std::pair<py::object, py::object> unpack_pair(py::handle pair);

// Bytes of one value of field_type. ValueError "Unknown field type: <type>" for a
// type that is none of the names; a delta type with state None fails on the lookup.
py::bytes encode_field(py::handle value, py::handle field_type, py::handle state);

// The records one after another, each field by field in the order of field_specs; a field the
// record lacks takes 0. field_specs is walked once per record. state None starts
// both delta slots from 0; a mapping is updated in place, also up to a failure.
py::bytes encode_records(py::handle records, py::handle field_specs, py::handle state);

}  // namespace qz7::py

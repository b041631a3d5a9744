// The varint and vocabulary writers on Python objects, as module qz7_core offers them.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

// Varint of an integer of any size (TypeError for a non-integer, ValueError below 0).
py::bytes encode_varint(py::handle value);

// Signed (zigzag) varint of an integer of any size.
py::bytes encode_signed_varint(py::handle value);

// (vocab_dict, vocab_list): distinct items by count, highest first, equal counts in
// order of first appearance, those counted fewer than min_count times left out.
// Items are keys of a dict, so 1, 1.0 and True are one item; unhashable items raise
// TypeError.
py::tuple build_vocab(py::handle items, py::handle min_count);

// Vocabulary block of a list: str items as UTF-8, other items as UTF-8 of str(item).
// An unpaired surrogate raises UnicodeEncodeError, an item holding U+0000 ValueError.
py::bytes encode_vocab(py::handle vocab_list);

}  // namespace qz7::py

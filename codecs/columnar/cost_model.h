// Size estimates that let the encoder choose between representations without
// compressing anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qz7::columnar {

// Estimated bits an entropy coder needs for a sequence of codes: the smaller of an
// order-0 model over exact code values (each distinct value also paying for its
// spelling) and an order-0 model over magnitude classes plus the raw low bits.
double code_bits(const std::vector<uint64_t>& codes);

// Estimated bits of text items stored in a text list.
double text_bits(size_t bytes, size_t items);

}  // namespace qz7::columnar

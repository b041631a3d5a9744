// IEEE 754 binary16 ("half precision") values, as the feature vectors store them.
#pragma once

#include <cstdint>

namespace qz7::media {

// The exact single-precision value of a half-precision bit pattern (NaN payloads kept).
float half_to_float(uint16_t h);

// The half-precision value nearest to f, ties to even; subnormals, infinities and
// overflow to infinity as IEEE 754 rounds them; a NaN stays a (quiet) NaN.
uint16_t float_to_half(float f);

}  // namespace qz7::media

// Rendering of the values of numeric columns: the one inverse both sides share.
#pragma once

#include <cstdint>
#include <string>

#include "codecs/columnar/layout.h"

namespace qz7::columnar {

// Appends the text of a numeric cell of a column with `desc` (kind, its format,
// pow10, prefix and suffix): `stored` is the value as stored (divided by 10^pow10), form a value form
// (kFormDefault or, for decimals, kFormExplicit + scale * 32 + extra zeros). False,
// with out unchanged or partly written, when the pair renders nothing valid.
bool render_value(std::string& out, const ColumnDescriptor& desc, int64_t stored, uint32_t form);

// The usual form of a decimal column for a normalised magnitude: digits after the
// point and digits before it.
void predicted_decimal_form(const DecimalFormat& f, uint64_t magnitude, unsigned& scale, unsigned& int_digits);

}  // namespace qz7::columnar

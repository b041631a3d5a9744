// Conditions on a field of NDJSON dates or timestamps (framework/pushdown/
// temporal_values.h), as a SQL engine reading the file (DuckDB read_json) compares
// them: the literal is cast to the field's type (DATE, TIMESTAMP or TIMESTAMP WITH TIME
// ZONE) and the values compare in time order; a number is no value of such a type.
//
// Plain C++, pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/pushdown/literal_values.h"
#include "framework/pushdown/temporal_values.h"
#include "framework/support/varint.h"

namespace qz7::sql {

// The values a condition admits: lo..hi, inclusive (a side without a bound at the
// type's extremes); empty when lo > hi.
struct TemporalRange {
  i128 lo = INT64_MIN, hi = INT64_MAX;
  // The range of every value of kind (a UUID's values take 128 bits).
  static TemporalRange of(pushdown::TemporalKind kind);
};

// range narrowed by "column op literal" on a field of kind (named column_name in a
// refusal): the literal cast as temporal_literal casts it, a strict bound moved by one
// (a microsecond, a day, or the next UUID); the refusal said instead of an answer when the literal is
// a number (not quoted, and a decimal number: the engine compares these types with no
// number) or a text the cast does not read. A literal that is not quoted and no number
// (a command line's text) is read as a text.
std::optional<std::string> narrow_temporal_range(TemporalRange& range, pushdown::TemporalKind kind,
                                                 const pushdown::Literal& literal, pushdown::Comparison op,
                                                 std::string_view column_name);

}  // namespace qz7::sql

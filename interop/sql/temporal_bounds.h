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
#include <variant>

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

// The value literal is in a column of kind (named column_name in a refusal), whatever
// it is compared by (=, !=, IN, a range): the literal cast as temporal_literal casts it
// (uuid_value for a UUID); the refusal said instead of an answer when the literal is a
// number (not quoted, and a decimal number: the engine compares these types with no
// number) or a text the cast does not read ('today', 'March 5 2024'). A literal that is
// not quoted and no number (a command line's text) is read as a text. What every front
// end refuses such a literal with.
std::variant<i128, std::string> temporal_literal_value(pushdown::TemporalKind kind, const pushdown::Literal& literal,
                                                       std::string_view column_name);

// range narrowed by "column op literal" on a field of kind (named column_name in a
// refusal): the literal's temporal_literal_value, a strict bound moved by one (a
// microsecond, a day, or the next UUID); the refusal of temporal_literal_value instead.
std::optional<std::string> narrow_temporal_range(TemporalRange& range, pushdown::TemporalKind kind,
                                                 const pushdown::Literal& literal, pushdown::Comparison op,
                                                 std::string_view column_name);

}  // namespace qz7::sql

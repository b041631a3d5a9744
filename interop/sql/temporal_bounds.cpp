#include "interop/sql/temporal_bounds.h"

#include <algorithm>

namespace qz7::sql {

std::optional<std::string> narrow_temporal_range(TemporalRange& range, pushdown::TemporalKind kind,
                                                 const pushdown::Literal& literal, pushdown::Comparison op,
                                                 std::string_view column_name) {
  const std::string what =
      std::string("the ") + pushdown::temporal_type_name(kind) + " column '" + std::string(column_name) + "'";
  if (!literal.quoted && pushdown::read_decimal(literal.text))
    return what + " compares with values of its type, written in quotes, not with the number " + literal.text;
  const auto v = pushdown::temporal_literal(kind, literal.text);
  if (!v)
    return "'" + literal.text + "' is not a value of " + what +
           (kind == pushdown::TemporalKind::time
                ? " (write a time HH:MM[:SS[.ffffff]])"
                : " (write a date YYYY-MM-DD, optionally followed by a time HH:MM[:SS[.ffffff]] and a zone offset "
                  "such as Z or +02:00)");
  const i128 value = *v;
  switch (op) {
    case pushdown::Comparison::eq:
      range.lo = std::max(range.lo, value);
      range.hi = std::min(range.hi, value);
      break;
    case pushdown::Comparison::gt:
    case pushdown::Comparison::ge:
      range.lo = std::max(range.lo, value + (op == pushdown::Comparison::gt));
      break;
    case pushdown::Comparison::lt:
    case pushdown::Comparison::le:
      range.hi = std::min(range.hi, value - (op == pushdown::Comparison::lt));
      break;
  }
  return std::nullopt;
}

}  // namespace qz7::sql

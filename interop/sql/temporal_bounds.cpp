/*
 * Turns conditions on date, time and UUID columns into one inclusive range of 128-bit integers. A
 * caller starts from the full range of the kind and passes it through narrow_temporal_range once
 * per condition; each call casts the literal with temporal_literal_value and intersects the
 * result. A refusal travels back as text instead of a value.
 */
#include "interop/sql/temporal_bounds.h"

#include <algorithm>
#include <utility>

namespace qz7::sql {

TemporalRange TemporalRange::of(pushdown::TemporalKind kind) {
  if (kind != pushdown::TemporalKind::uuid) return TemporalRange{};
  // All bits set, shifted right by one, is the greatest i128. The least is written as -top - 1
  // because its magnitude does not fit in an i128.
  const i128 top = static_cast<i128>(~u128{0} >> 1);
  return TemporalRange{-top - 1, top};
}

std::variant<i128, std::string> temporal_literal_value(pushdown::TemporalKind kind, const pushdown::Literal& literal,
                                                       std::string_view column_name) {
  const std::string what =
      std::string("the ") + pushdown::temporal_type_name(kind) + " column '" + std::string(column_name) + "'";
  // Only an unquoted number is refused here; a quoted one goes on to the cast like other text.
  if (!literal.quoted && pushdown::read_decimal(literal.text))
    return what + " compares with values of its type, written in quotes, not with the number " + literal.text;
  const bool uuid = kind == pushdown::TemporalKind::uuid;
  if (uuid) {
    if (const auto v = pushdown::uuid_value(literal.text, false)) return *v;
  } else if (const auto moment = pushdown::temporal_literal(kind, literal.text)) {
    return i128{*moment};
  }
  return "'" + literal.text + "' is not a value of " + what +
         (uuid ? " (write a UUID of 32 hex digits, such as 123e4567-e89b-12d3-a456-426614174000)"
         : kind == pushdown::TemporalKind::time
              ? " (write a time HH:MM[:SS[.ffffff]])"
              : " (write a date YYYY-MM-DD, optionally followed by a time HH:MM[:SS[.ffffff]] and a zone offset "
                "such as Z or +02:00)");
}

std::optional<std::string> narrow_temporal_range(TemporalRange& range, pushdown::TemporalKind kind,
                                                 const pushdown::Literal& literal, pushdown::Comparison op,
                                                 std::string_view column_name) {
  auto v = temporal_literal_value(kind, literal, column_name);
  // Returns before range is touched, so a refused literal leaves the earlier bounds as they were.
  if (auto* refusal = std::get_if<std::string>(&v)) return std::move(*refusal);
  const i128 value = std::get<i128>(v);
  switch (op) {
    // Two different equalities leave an empty range: 5 and then 7 give lo = 7 and hi = 5.
    case pushdown::Comparison::eq:
      range.lo = std::max(range.lo, value);
      range.hi = std::min(range.hi, value);
      break;
    case pushdown::Comparison::gt:
    case pushdown::Comparison::ge: {
      // Adding 1 to the greatest UUID value would overflow i128, so this case is settled before
      // the sum. The range 1..0 stays empty under later conditions, which can only raise lo or
      // lower hi.
      if (op == pushdown::Comparison::gt && value == TemporalRange::of(kind).hi) {
        range.lo = 1, range.hi = 0;  // nothing is greater than the greatest value
        break;
      }
      // The comparison adds 1 for a strict bound and 0 otherwise: > 10 gives lo = 11, >= 10 gives
      // 10. The max keeps a tighter earlier bound.
      range.lo = std::max(range.lo, value + (op == pushdown::Comparison::gt));
      break;
    }
    case pushdown::Comparison::lt:
    case pushdown::Comparison::le: {
      if (op == pushdown::Comparison::lt && value == TemporalRange::of(kind).lo) {
        range.lo = 1, range.hi = 0;  // nothing is less than the least value
        break;
      }
      // Mirrors the lower bound: < 10 gives hi = 9, <= 10 gives 10.
      range.hi = std::min(range.hi, value - (op == pushdown::Comparison::lt));
      break;
    }
  }
  return std::nullopt;
}

}  // namespace qz7::sql

/*
 * Tests a cell against one Matcher and decides whether a zone map rules a range out. The two test
 * methods share the work: accepts hands truth to accepts_value without the quotes, and
 * accepts_value hands the numeric and temporal kinds back to accepts. A kind that neither settled
 * itself would recurse without end.
 */
#include "framework/pushdown/predicates.h"

#include <cmath>

#include "framework/pushdown/engine_types.h"

namespace qz7::pushdown {

bool Matcher::accepts(std::string_view cell) const {
  switch (kind) {
    case Kind::range: {
      // Integers go first to stay exact: as a double, 9007199254740993 would become
      // 9007199254740992 and pass an equality with that number.
      if (auto v = parse_int_cell(cell)) return within(lo, *v, hi);
      if (auto f = parse_float(cell)) return within(lo, Num::of_real(*f), hi);
      return false;
    }
    case Kind::frange: {
      const auto f = parse_float(cell);
      return f && compare_doubles(flo, *f) <= 0 && compare_doubles(*f, fhi) <= 0;
    }
    case Kind::eq_text: {
      const std::string_view v = unquote(cell);
      return matchable && !v.empty() && (cell == text || v == text);
    }
    case Kind::eq_json:
      return false;
    case Kind::temporal: {
      if (moments.kind == TemporalKind::uuid) {
        // A field's value, compared by value (in any letter case).
        const auto v = uuid_value(unquote(cell), true);
        return v && within(lo, Num::of_wide(*v), hi);
      }
      // A table's cell may be its value in double quotes.
      auto v = temporal_value(moments, cell);
      if (const std::string_view u = unquote(cell); !v && u.size() != cell.size()) v = temporal_value(moments, u);
      return v && within(lo, Num::of_int(*v), hi);
    }
    case Kind::truth:
      return accepts_value(unquote(cell));
  }
  return false;
}

bool Matcher::accepts_value(std::string_view value) const {
  if (kind == Kind::eq_text) return matchable && !value.empty() && value == text;
  if (kind == Kind::eq_json) return false;
  if (kind == Kind::truth) {
    const auto b = engine_boolean(value);
    return b && within(lo, Num::of_int(*b ? 1 : 0), hi);
  }
  return accepts(value);
}

bool zone_misses(const Num& zmin, const Num& zmax, bool maybe_nan, const Num& lo, const Num& hi) {
  // NaN cells lie outside zmin..zmax: for zone 1..5 and range 10..NaN, the bounds alone would drop
  // a block whose NaN cells match.
  if (maybe_nan) {
    const Num nan = Num::of_real(NAN);
    if (compare(lo, nan) <= 0 && compare(nan, hi) <= 0) return false;
  }
  return compare(zmax, lo) == -1 || compare(zmin, hi) == 1;
}

}  // namespace qz7::pushdown

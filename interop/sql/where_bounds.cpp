/*
 * Moves a strict double bound to the next representable value inside it, and tells which integer
 * bounds can be moved that way.
 */
#include "interop/sql/where_bounds.h"

#include <cmath>
#include <limits>

namespace qz7::sql {

std::optional<double> step_inward(double v, Side side) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (side == Side::lower) {
    if (std::isnan(v)) return std::nullopt;
    // A bound of -inf steps up to the lowest finite double.
    return v == inf ? nan : std::nextafter(v, inf);
  }
  if (std::isnan(v)) return inf;
  if (v == -inf) return std::nullopt;
  return std::nextafter(v, -inf);
}

bool steps_as_double(int64_t v) {
  constexpr int64_t exact = int64_t{1} << 53;
  return v > -exact && v < exact;
}

}  // namespace qz7::sql

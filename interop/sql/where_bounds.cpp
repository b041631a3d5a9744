#include "interop/sql/where_bounds.h"

#include <cmath>
#include <limits>

namespace qz7::sql {

double step_inward(double v, Side side) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double beyond = side == Side::lower ? inf : -inf;
  if (v == beyond) return std::numeric_limits<double>::quiet_NaN();
  return std::nextafter(v, beyond);
}

bool steps_as_double(int64_t v) {
  constexpr int64_t exact = int64_t{1} << 53;
  return v > -exact && v < exact;
}

}  // namespace qz7::sql

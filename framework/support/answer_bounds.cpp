/*
 * Weighs a query's size from three counts alone, first by width, then by cells.
 */
#include "framework/support/answer_bounds.h"

#include <algorithm>

namespace qz7 {

std::optional<std::string> answer_refusal(uint64_t projected, uint64_t columns, uint64_t rows) {
  const uint64_t most = std::max(MAX_PROJECTION, columns);
  if (projected > most)
    return "the projection lists " + std::to_string(projected) + " columns; at most " + std::to_string(most) +
           " are allowed";
  if (projected <= columns || rows == 0) return std::nullopt;
  // Dividing avoids an overflowing product, and rows is nonzero here. At 4096 projected columns,
  // 256 rows pass and 257 are refused.
  if (projected > MAX_ANSWER_CELLS / rows)
    return "the answer would hold up to " + std::to_string(rows) + " rows of " + std::to_string(projected) +
           " cells; at most " + std::to_string(MAX_ANSWER_CELLS) + " cells are allowed when columns repeat";
  return std::nullopt;
}

}  // namespace qz7

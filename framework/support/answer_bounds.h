// Bounds on the answer of one query, checked before the scan, so that a request
// cannot make a server hold many times the table it reads: a projection may repeat
// columns, and each repeat adds a copy of every row's cell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qz7 {

// Entries a projection may list, or the table's column count when that is larger.
inline constexpr uint64_t MAX_PROJECTION = 4096;
// Cells an answer may hold when its projection is wider than the table.
inline constexpr uint64_t MAX_ANSWER_CELLS = uint64_t{1} << 20;

// Why a query that projects `projected` entries over a table of `columns` columns,
// holding up to `rows` rows, is refused; nullopt when it is within the bounds. A
// projection no wider than the table holds no more than a scan of every column and is
// never refused for its size.
std::optional<std::string> answer_refusal(uint64_t projected, uint64_t columns, uint64_t rows);

}  // namespace qz7

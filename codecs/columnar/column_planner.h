// The encoder's choices for every column: kind, coding, predictor and parent, and
// the resulting codes.
//
// Each column first takes the cheapest representation of its own (numbers with or
// without deltas, a vocabulary ranked by count or by recency, plain text). Then a
// column may lean on another one: a number on another column's number in the same
// or the previous row, or on its own last value next to the same item of a
// vocabulary column; a vocabulary item on the item it last stood beside. Parents are
// taken greedily by estimated gain, never closing a cycle, and every parent comes
// earlier in the decode order than its children.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/columnar/column_analysis.h"
#include "codecs/columnar/layout.h"
#include "codecs/columnar/table_split.h"

namespace qz7::columnar {

struct ColumnPlan {
  ColumnDescriptor desc;
  VocabCells vocab;
  NumericCells numeric;
  std::vector<uint32_t> stored_id;  // vocab: first-appearance id -> id in the stored vocabulary
  std::vector<uint32_t> stored_order;  // vocab: stored id -> first-appearance id
  std::vector<uint64_t> codes;      // "ids" codes (vocab) or "nums" codes (numeric kinds)
};

struct TablePlan {
  std::vector<ColumnPlan> columns;  // by column index
  std::vector<uint32_t> order;      // decode order
};

TablePlan plan_table(const Table& table);

}  // namespace qz7::columnar

// What one column's cells are: their distinct texts, and, when most of them are
// numbers, dates or timestamps, the values and forms that render them exactly.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "codecs/columnar/layout.h"
#include "codecs/columnar/table_split.h"

namespace qz7::columnar {

// The column seen as a vocabulary.
struct VocabCells {
  std::vector<uint32_t> ids;               // per cell, ids in order of first appearance
  std::vector<std::string_view> distinct;  // by id
  std::vector<uint32_t> counts;            // by id
  size_t text_bytes = 0;                   // bytes of the distinct items
};

// The column seen as numbers. Every cell is a value in a form (kFormDefault or
// kFormExplicit + ...), empty (kFormEmpty) or kept as text (kFormVerbatim).
struct NumericCells {
  // kind (Kind::plain when the column holds too few numbers), the kind's format and
  // pow10, prefix and suffix; the other fields are left to the planner.
  ColumnDescriptor format;
  std::vector<uint32_t> forms;             // per cell
  std::vector<int64_t> values;             // per value cell, divided by 10^pow10
  std::vector<std::string_view> verbatim;  // per kFormVerbatim cell
  size_t verbatim_bytes = 0;
  bool any_form = false;                   // some form is not kFormDefault
};

VocabCells analyze_vocab(const TableColumn& column);

// kind stays Kind::plain unless at least half of the non-empty cells are values.
NumericCells analyze_numeric(const TableColumn& column);

}  // namespace qz7::columnar

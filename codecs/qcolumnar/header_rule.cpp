#include "codecs/qcolumnar/header_rule.h"

#include "codecs/qcolumnar/cells.h"
#include "framework/pushdown/engine_types.h"

namespace qz7::qcolumnar {
namespace {

using pushdown::engine_column_type;
using pushdown::engine_types;

// The value of cell c of the first line, the byte-order mark dropped.
std::string first_line_value(std::string_view cell, size_t c, size_t ncols, bool quotes) {
  if (c == 0) cell = without_byte_order_mark(cell);
  std::string scratch;
  return std::string(cell_value(CellRule{.csv_values = true, .quotes = quotes}, cell, c + 1 == ncols, scratch));
}

// The types value reads as when a SQL engine's CSV sniffer types a column: the blanks
// around it (a cell of "2026-03-01 10:00:00 | WARN") do not make a time or a number
// text.
uint8_t sniffed_types(std::string_view value) {
  const size_t begin = value.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return 0;
  return engine_types(value.substr(begin, value.find_last_not_of(" \t") + 1 - begin));
}

}  // namespace

std::string header_value(std::string_view cell, size_t c, size_t ncols, bool quotes) {
  std::string v = first_line_value(cell, c, ncols, quotes);
  const size_t begin = v.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  return v.substr(begin, v.find_last_not_of(" \t") + 1 - begin);
}

void HeaderSniffer::first_line(const std::vector<std::string_view>& cells) {
  first_.clear();
  for (size_t c = 0; c < cells.size(); ++c)
    first_.push_back(first_line_value(cells[c], c, cells.size(), values_.quotes));
}

void HeaderSniffer::add(const std::vector<std::string_view>& cells) {
  if (!sampling()) return;
  ++sampled_;
  for (size_t c = 0; c < cells.size() && c < types_.size(); ++c) {
    const std::string_view v = cell_value(values_, cells[c], c + 1 == cells.size(), scratch_);
    if (v.empty()) continue;
    types_[c] &= sniffed_types(v);
    seen_[c] = 1;
  }
}

bool HeaderSniffer::is_header() const {
  bool any_value = false;
  for (const auto& v : first_) any_value = any_value || !v.empty();
  if (!any_value) return true;
  std::vector<uint8_t> types = types_;
  std::vector<uint8_t> seen = seen_;
  if (sampled_ == 0) {
    // No row follows: the first line types the columns itself.
    for (size_t c = 0; c < first_.size() && c < types.size(); ++c) {
      if (first_[c].empty()) continue;
      types[c] &= sniffed_types(first_[c]);
      seen[c] = 1;
    }
  }
  bool all_text = true;
  for (size_t c = 0; c < types.size(); ++c) {
    const uint8_t type = seen[c] ? engine_column_type(types[c]) : 0;
    if (type != 0) all_text = false;
    if (c < first_.size() && !first_[c].empty() && type != 0 && !(sniffed_types(first_[c]) & type)) return true;
  }
  return all_text;
}

}  // namespace qz7::qcolumnar

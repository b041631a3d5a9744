/*
 * Builds CSV text record by record while noting where each ends, then counts equal records so that
 * rows can be matched off one at a time. The counts are keyed by views into the text, not copies.
 */
#include "tiering/archiver/export_csv.h"

#include "framework/support/csv_field.h"

namespace qz7::archiver {

void CsvExport::add_cell(std::string_view cell) {
  if (cells_++) out_.push_back(',');
  last_empty_ = cell.empty();
  append_csv_field(out_, cell);
}

void CsvExport::end_record() {
  // Two empty cells already give a "," and need no quotes.
  if (cells_ == 1 && last_empty_) out_.append("\"\"");
  out_.push_back('\n');
  cells_ = 0;
  last_empty_ = false;
  ends_.push_back(out_.size());
}

void CsvExport::clear() {
  out_.clear();
  cells_ = 0;
  last_empty_ = false;
  ends_.clear();
}

ExportedRecords::ExportedRecords(const CsvExport& csv) {
  const std::string_view text = csv.text();
  left_.reserve(csv.records());
  size_t start = 0;
  for (size_t end : csv.record_ends()) {
    ++left_[text.substr(start, end - start)];
    start = end;
  }
}

ExportedRecords::ExportedRecords(std::string_view text) {
  size_t start = 0;
  bool quoted = false;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '"') {
      quoted = !quoted;  // a doubled quote inside a cell turns it off and on again
    } else if (text[at] == '\n' && !quoted) {
      ++left_[text.substr(start, at + 1 - start)];
      start = at + 1;
    }
  }
}

bool ExportedRecords::take(std::string_view record) {
  const auto it = left_.find(record);
  // A used-up record keeps its key at 0, so the count is tested too; decrementing it would wrap
  // around.
  if (it == left_.end() || it->second == 0) return false;
  --it->second;
  return true;
}

}  // namespace qz7::archiver

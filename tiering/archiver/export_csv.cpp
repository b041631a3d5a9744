#include "tiering/archiver/export_csv.h"

#include "framework/support/csv_field.h"

namespace qz7::archiver {

void CsvExport::add_cell(std::string_view cell) {
  if (cells_++) out_.push_back(',');
  last_empty_ = cell.empty();
  append_csv_field(out_, cell);
}

void CsvExport::end_record() {
  if (cells_ == 1 && last_empty_) out_.append("\"\"");
  out_.push_back('\n');
  cells_ = 0;
  last_empty_ = false;
  ++records_;
}

}  // namespace qz7::archiver

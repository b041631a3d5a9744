#include "tiering/archiver/export_csv.h"

namespace qz7::archiver {

void CsvExport::add_cell(std::string_view cell) {
  if (cells_++) out_.push_back(',');
  last_empty_ = cell.empty();
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
    out_.append(cell);
    return;
  }
  out_.push_back('"');
  for (size_t start = 0;;) {
    const size_t q = cell.find('"', start);
    if (q == std::string_view::npos) {
      out_.append(cell.substr(start));
      break;
    }
    out_.append(cell.substr(start, q + 1 - start));
    out_.push_back('"');
    start = q + 1;
  }
  out_.push_back('"');
}

void CsvExport::end_record() {
  if (cells_ == 1 && last_empty_) out_.append("\"\"");
  out_.push_back('\n');
  cells_ = 0;
  last_empty_ = false;
  ++records_;
}

}  // namespace qz7::archiver

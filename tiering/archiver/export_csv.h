// The export of an archive run: the selected rows as the CSV text the archive holds.
//
// One record per row, cells separated by ",", every record (the last one too) ended
// by one "\n", no header. A cell holding ",", '"', CR or LF is enclosed in double
// quotes with every inner '"' doubled; every other cell is written bare. A record of
// one empty cell is written as "\"\"" so that it never reads as an empty line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qz7::archiver {

// Builds the export record by record; cells are UTF-8 text (the text forms of the
// row's values, an empty cell for NULL).
class CsvExport {
 public:
  void add_cell(std::string_view cell);
  void end_record();
  // Records finished so far.
  size_t records() const { return records_; }
  // The text so far; a record that was started but not ended is part of it.
  std::string& text() { return out_; }

 private:
  std::string out_;
  size_t cells_ = 0;        // cells of the open record
  bool last_empty_ = false;  // the open record's last cell was empty
  size_t records_ = 0;
};

}  // namespace qz7::archiver

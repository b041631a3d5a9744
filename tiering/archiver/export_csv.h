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
#include <unordered_map>
#include <vector>

namespace qz7::archiver {

// Builds the export record by record; cells are UTF-8 text (the text forms of the
// row's values, an empty cell for NULL).
class CsvExport {
 public:
  void add_cell(std::string_view cell);
  void end_record();
  // Forgets every record: the object starts again empty.
  void clear();
  // Records finished so far.
  size_t records() const { return ends_.size(); }
  // The text so far; a record that was started but not ended is part of it.
  std::string& text() { return out_; }
  const std::string& text() const { return out_; }
  // Where each finished record ends in text(), its line feed included.
  const std::vector<size_t>& record_ends() const { return ends_; }

 private:
  std::string out_;
  size_t cells_ = 0;         // cells of the open record
  bool last_empty_ = false;  // the open record's last cell was empty
  std::vector<size_t> ends_;
};

// The records of a finished export as a multiset: rows read again from the source are
// matched against it, each record of the export standing for one row the archive
// holds. REQUIRES: the export outlives this object and is no longer added to.
class ExportedRecords {
 public:
  explicit ExportedRecords(const CsvExport& csv);
  // The records of text, a whole export as CsvExport writes it (an archive decoded):
  // each ends at a line feed outside double quotes. REQUIRES: text outlives this object.
  explicit ExportedRecords(std::string_view text);
  // Takes one copy of record (a record's text as CsvExport writes it, its line feed
  // included) out of the set: false when the export holds no copy that is still left.
  bool take(std::string_view record);

 private:
  std::unordered_map<std::string_view, size_t> left_;
};

}  // namespace qz7::archiver

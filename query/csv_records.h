// Records of the extract staging file: CSV as RFC 4180 describes it, CR LF line ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "framework/support/csv_field.h"
#include "framework/support/file_io.h"

namespace qz7::query {

// A staging file written record by record (append_csv_record) through a buffer; the
// bytes of every field are written as given.
class CsvFile {
 public:
  // Writes into file, which must be open and stay alive while this object is used.
  explicit CsvFile(TempFile& file) : file_(file) {}
  void record(const std::vector<std::string_view>& fields, bool stored_fields = false);
  // Writes text as it is.
  void write(std::string_view text);
  // Writes what is buffered and closes the file; errors as TempFile's.
  void close();

 private:
  void flush();
  TempFile& file_;
  std::string buffer_;
};

}  // namespace qz7::query

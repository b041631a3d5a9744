// Records of the extract staging file: CSV as RFC 4180 describes it, CR LF line ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "framework/support/file_io.h"

namespace qz7::query {

// Appends one record to out: the fields separated by ",", then CR LF. A field that
// holds a comma, a double quote, a CR or an LF is enclosed in double quotes with each
// inner quote doubled; every other field is written bare. A record of one empty field
// is written as two double quotes, so it does not read back as an empty line; a
// record without fields is CR LF alone.
//
// One CR that ends the last field belongs to the line end, not to the field: rows of
// a CR LF source (whose last cell keeps the CR) so come back as the source lines.
//
// With stored_fields the fields are cells as a table stores them, CSV fields already:
// one enclosed in double quotes with every inner quote doubled is written as it is,
// any other as above.
void append_record(std::string& out, const std::vector<std::string_view>& fields, bool stored_fields = false);

// A staging file written record by record through a buffer; the bytes of every
// field are written as given.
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

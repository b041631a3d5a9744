/*
 * Gathers records and raw text in one buffer, passed to the file in large writes.
 */
#include "query/csv_records.h"

#include "framework/support/csv_field.h"

namespace qz7::query {

namespace {

constexpr size_t kFlushAt = 1 << 20;

}  // namespace

void CsvFile::record(const std::vector<std::string_view>& fields, bool stored_fields) {
  append_csv_record(buffer_, fields, stored_fields);
  // Checked after appending, so one long record can take the buffer past 1 MiB.
  if (buffer_.size() >= kFlushAt) flush();
}

void CsvFile::write(std::string_view text) {
  buffer_.append(text);
  if (buffer_.size() >= kFlushAt) flush();
}

void CsvFile::flush() {
  file_.write(buffer_);
  buffer_.clear();
}

void CsvFile::close() {
  // Without this, a remainder shorter than kFlushAt would be lost.
  flush();
  file_.close();
}

}  // namespace qz7::query

#include "query/csv_records.h"

#include "framework/support/csv_field.h"

namespace qz7::query {

namespace {

constexpr size_t kFlushAt = 1 << 20;

}  // namespace

void append_record(std::string& out, const std::vector<std::string_view>& fields) {
  const size_t n = fields.size();
  for (size_t i = 0; i < n; ++i) {
    std::string_view f = fields[i];
    if (i + 1 == n && f.ends_with('\r')) f.remove_suffix(1);
    if (n == 1 && f.empty()) {
      out.append("\"\"");
      break;
    }
    if (i) out.push_back(',');
    append_csv_field(out, f);
  }
  out.append("\r\n");
}

void CsvFile::record(const std::vector<std::string_view>& fields) {
  append_record(buffer_, fields);
  if (buffer_.size() >= kFlushAt) flush();
}

void CsvFile::flush() {
  file_.write(buffer_);
  buffer_.clear();
}

void CsvFile::close() {
  flush();
  file_.close();
}

}  // namespace qz7::query

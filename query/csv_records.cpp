#include "query/csv_records.h"

#include "framework/support/csv_field.h"

namespace qz7::query {

namespace {

constexpr size_t kFlushAt = 1 << 20;

// A field enclosed in double quotes with every quote inside doubled.
bool quoted_field(std::string_view f) {
  if (f.size() < 2 || f.front() != '"' || f.back() != '"') return false;
  const std::string_view inner = f.substr(1, f.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '"') continue;
    if (i + 1 == inner.size() || inner[i + 1] != '"') return false;
    ++i;
  }
  return true;
}

}  // namespace

void append_record(std::string& out, const std::vector<std::string_view>& fields, bool stored_fields) {
  const size_t n = fields.size();
  for (size_t i = 0; i < n; ++i) {
    std::string_view f = fields[i];
    if (i + 1 == n && f.ends_with('\r')) f.remove_suffix(1);
    if (n == 1 && f.empty()) {
      out.append("\"\"");
      break;
    }
    if (i) out.push_back(',');
    if (stored_fields && quoted_field(f)) {
      out.append(f);
    } else {
      append_csv_field(out, f);
    }
  }
  out.append("\r\n");
}

void CsvFile::record(const std::vector<std::string_view>& fields, bool stored_fields) {
  append_record(buffer_, fields, stored_fields);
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
  flush();
  file_.close();
}

}  // namespace qz7::query

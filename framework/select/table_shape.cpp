#include "framework/select/table_shape.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/select/json_check.h"
#include "framework/select/text.h"
#include "framework/support/file_io.h"
#include "framework/support/interrupt.h"
#include "framework/support/utf8.h"

namespace qz7::select {
namespace {

constexpr size_t kSlice = size_t{1} << 20;

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// One candidate delimiter's reading of the records: the count of delimiters outside
// quotes in each non-blank record, in file order, up to kDelimiterRecords of them.
class RecordCounts {
 public:
  explicit RecordCounts(char delimiter) : delimiter_(delimiter) {}

  bool done() const { return counts_.size() >= kDelimiterRecords; }
  const std::vector<size_t>& counts() const { return counts_; }

  // The next bytes of the file; ignored once done.
  void feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (done()) return;
      if (quoted_) {
        if (!quote_seen_) {
          quote_seen_ = c == '"';
          continue;
        }
        quote_seen_ = false;
        if (c == '"') continue;  // a doubled quote inside the field
        quoted_ = false;         // the quote before c closed the field
      }
      if (c == '\n' || c == '\r') {
        end_record();
        continue;
      }
      if (!is_blank_byte(c)) blank_ = false;
      if (c == delimiter_) {
        ++delimiters_;
        field_start_ = true;
        continue;
      }
      quoted_ = field_start_ && c == '"';
      field_start_ = false;
    }
  }

  // The end of the file: its last record, which no line end closed (a quote still
  // open included).
  void finish() {
    if (!done()) end_record();
  }

 private:
  void end_record() {
    if (!blank_) counts_.push_back(delimiters_);
    delimiters_ = 0;
    blank_ = field_start_ = true;
  }

  char delimiter_;
  bool quoted_ = false, quote_seen_ = false, field_start_ = true, blank_ = true;
  size_t delimiters_ = 0;
  std::vector<size_t> counts_;
};

// The count of delimiters every record holds, or nullopt when the records hold
// different counts (or there are none): then some of them are no rows of the table
// the others make.
std::optional<size_t> common_count(const std::vector<size_t>& counts) {
  if (counts.empty()) return std::nullopt;
  for (const size_t c : counts)
    if (c != counts.front()) return std::nullopt;
  return counts.front();
}

// The most bytes of one line the NDJSON check holds: a longer record is left to the
// archive's own reading of it.
constexpr size_t kRecordCheckBytes = size_t{16} << 20;

bool blank_line(std::string_view line) {
  for (const char c : line)
    if (!is_blank_byte(c) && c != '\r') return false;
  return true;
}

// Whether line is one NDJSON record: a JSON object alone on its line.
bool json_object_line(std::string_view line) {
  const Text text = decode_utf8_replace(line);
  const TextView value = lstrip(text);
  return !value.empty() && value.front() == U'{' && is_json_document(value);
}

// Whether the first kDelimiterRecords non-blank lines of the file at path (after a
// UTF-8 byte-order mark that begins it) are each one JSON object. A line longer than
// kRecordCheckBytes ends the check: those before it decide.
bool lines_are_json_objects(const std::string& path) {
  InputFile in(path);
  std::string slice, line;
  uint64_t offset = 0;
  size_t seen = 0;
  bool more = true;
  while (more && seen < kDelimiterRecords) {
    check_interrupt();
    more = in.read_at(offset, kSlice, slice);
    std::string_view bytes = offset == 0 ? without_byte_order_mark(slice) : std::string_view(slice);
    offset += slice.size();
    while (seen < kDelimiterRecords) {
      const size_t end = bytes.find('\n');
      line.append(bytes.substr(0, end));
      if (end == std::string_view::npos) break;
      bytes.remove_prefix(end + 1);
      if (!blank_line(line) && !json_object_line(line)) return false;
      seen += !blank_line(line);
      line.clear();
    }
    if (line.size() > kRecordCheckBytes) return true;
  }
  return seen >= kDelimiterRecords || blank_line(line) || json_object_line(line);
}

}  // namespace

bool names_a_column(std::string_view record) {
  record = without_byte_order_mark(record);
  while (!record.empty() && (record.front() == ' ' || record.front() == '\t')) record.remove_prefix(1);
  while (!record.empty() && (record.back() == ' ' || record.back() == '\t')) record.remove_suffix(1);
  // A quoted name drops its quotes; a quote inside it is no character of a name.
  const std::string_view name =
      record.size() >= 2 && record.front() == '"' && record.back() == '"' ? record.substr(1, record.size() - 2)
                                                                          : record;
  if (name.empty() || name.size() > kColumnNameBytes) return false;
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  };
  if (!letter(name.front())) return false;
  for (const char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != ' ' && c != '-' && c != '.' && c != '#' && c != '(' &&
        c != ')')
      return false;
  return true;
}

std::optional<TableShape> find_table(const std::string& path) {
  static constexpr std::array<char, 4> kCandidates{',', '\t', ';', '|'};
  std::vector<RecordCounts> readings;
  for (const char d : kCandidates) readings.emplace_back(d);
  InputFile in(path);
  std::string slice;
  std::string first;  // the file's first record, up to its line end or the first slice's end
  bool first_whole = false;
  uint64_t offset = 0;
  for (bool more = true; more;) {
    check_interrupt();
    more = in.read_at(offset, kSlice, slice);
    if (slice.find('\0') != std::string::npos) return std::nullopt;
    std::string_view records = slice;
    if (offset == 0) {
      // A byte-order mark is no part of the first record: its first field may open with a quote.
      records = without_byte_order_mark(records);
      const size_t end = records.find_first_of("\r\n");
      first = records.substr(0, end);
      first_whole = end != std::string::npos || !more;
    }
    offset += slice.size();
    bool all_done = true;
    for (RecordCounts& r : readings) {
      r.feed(records);
      all_done = all_done && r.done();
    }
    if (all_done) break;
  }
  std::optional<char> best;
  size_t best_count = 0;
  bool parted = false;  // some record holds a delimiter outside quotes
  for (size_t i = 0; i < kCandidates.size(); ++i) {
    readings[i].finish();
    const std::vector<size_t>& counts = readings[i].counts();
    for (const size_t c : counts) parted = parted || c > 0;
    const std::optional<size_t> common = common_count(counts);
    if (common && *common > best_count) best = kCandidates[i], best_count = *common;
  }
  if (best) return TableShape{*best, false};
  if (!parted && readings[0].counts().size() >= 2 && first_whole && names_a_column(first))
    return TableShape{',', true};
  return std::nullopt;
}

std::optional<QueryableTable> queryable_table(const std::string& path, std::string_view family) {
  if (family == "ndjson") {
    if (!lines_are_json_objects(path)) return std::nullopt;
    return QueryableTable{"qjson", {',', false}};
  }
  if (family == "jsondoc" || family == "vcf" || family == "dicom" || family == "embed") return std::nullopt;
  if (const std::optional<TableShape> shape = find_table(path)) return QueryableTable{"qcolumnar", *shape};
  return std::nullopt;
}

}  // namespace qz7::select

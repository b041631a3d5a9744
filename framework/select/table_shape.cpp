#include "framework/select/table_shape.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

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

// The modal count (the first seen among the most frequent) and the share of the
// records that have it; {0, 0} for no records.
std::pair<size_t, double> modal_count(const std::vector<size_t>& counts) {
  std::vector<std::pair<size_t, size_t>> seen;  // (count, records), in order of first appearance
  for (const size_t c : counts) {
    bool found = false;
    for (auto& s : seen)
      if (s.first == c) ++s.second, found = true;
    if (!found) seen.emplace_back(c, 1);
  }
  size_t modal = 0, freq = 0;
  for (const auto& s : seen)
    if (s.second > freq) modal = s.first, freq = s.second;
  if (counts.empty()) return {0, 0.0};
  return {modal, static_cast<double>(freq) / static_cast<double>(counts.size())};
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
  double best_score = 0.0;
  bool parted = false;  // some record holds a delimiter outside quotes
  for (size_t i = 0; i < kCandidates.size(); ++i) {
    readings[i].finish();
    const std::vector<size_t>& counts = readings[i].counts();
    for (const size_t c : counts) parted = parted || c > 0;
    const auto [modal, share] = modal_count(counts);
    const double score = share * static_cast<double>(modal);
    if (modal > 0 && score > best_score) best = kCandidates[i], best_score = score;
  }
  if (best) return TableShape{*best, false};
  if (!parted && readings[0].counts().size() >= 2 && first_whole && names_a_column(first))
    return TableShape{',', true};
  return std::nullopt;
}

std::optional<QueryableTable> queryable_table(const std::string& path, std::string_view family) {
  if (family == "ndjson") return QueryableTable{"qjson", {',', false}};
  if (family == "jsondoc" || family == "vcf" || family == "dicom" || family == "embed") return std::nullopt;
  if (const std::optional<TableShape> shape = find_table(path)) return QueryableTable{"qcolumnar", *shape};
  return std::nullopt;
}

}  // namespace qz7::select

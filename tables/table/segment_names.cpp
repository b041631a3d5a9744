/*
 * Builds and parses the names a table uses in its folder, and reads the event details that carry
 * them. Everything is plain text work on the name itself; no file is opened or looked up. Parsers
 * answer nullopt or false for a name that does not fit, and parse_batch_name leans on
 * is_segment_file_name for its optional last part. Views returned from a detail point into the
 * caller's text, so that text must outlive them.
 */
#include "tables/table/segment_names.h"

#include <unistd.h>

#include <limits>

namespace qz7::table {

namespace {

constexpr std::string_view kPrefix = "seg_";
constexpr std::string_view kSuffix = ".qz7";

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

constexpr std::string_view kBatchMark = ".qz7batch.";
constexpr std::string_view kBatchSuffix = ".batch";

}  // namespace

std::string BatchName::file_name() const {
  return stem + (segment.empty() ? "" : "." + segment) + std::string(kBatchSuffix);
}

std::string batch_stem(std::string_view tag) {
  return std::string(kBatchMark) + std::to_string(::getpid()) + "." + std::string(tag);
}

std::optional<BatchName> parse_batch_name(std::string_view name) {
  if (!name.starts_with(kBatchMark) || !name.ends_with(kBatchSuffix)) return std::nullopt;
  // In ".qz7batch.batch" mark and suffix share a dot, so this length wraps round to npos; rest is
  // then "batch", which has no dot and is refused below.
  std::string_view rest = name.substr(kBatchMark.size(), name.size() - kBatchMark.size() - kBatchSuffix.size());
  const size_t dot = rest.find('.');
  // At most nine digits, so the sum below cannot overflow; an empty pid fails all_digits.
  if (dot == std::string_view::npos || !all_digits(rest.substr(0, dot)) || dot > 9) return std::nullopt;
  long long pid = 0;
  for (char c : rest.substr(0, dot)) pid = pid * 10 + (c - '0');
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  BatchName b;
  rest.remove_prefix(dot + 1);
  const size_t end = rest.find('.');
  const std::string_view tag = rest.substr(0, end);
  if (tag.empty()) return std::nullopt;
  b.stem = std::string(name.substr(0, kBatchMark.size() + dot + 1 + tag.size()));
  if (end != std::string_view::npos) {
    // Takes everything after the tag's dot, since a segment name holds a dot itself; a trailing
    // dot leaves an empty name, which is refused.
    const std::string_view segment = rest.substr(end + 1);
    if (!is_segment_file_name(segment)) return std::nullopt;
    b.segment = std::string(segment);
  }
  return b;
}

std::string segment_file_name(std::string_view digits) {
  std::string name(kPrefix);
  // "42" gets four zeros and becomes seg_000042.qz7; six or more digits stay as they are.
  if (digits.size() < 6) name.append(6 - digits.size(), '0');
  name.append(digits);
  name.append(kSuffix);
  return name;
}

bool is_segment_file_name(std::string_view name) {
  if (name.size() < kPrefix.size() + 6 + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  return all_digits(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

std::optional<std::string_view> detail_segment_id(std::string_view detail) {
  const std::string_view field = detail.substr(0, detail.find(':'));
  // The length test keeps prefix and suffix from overlapping, so the subtraction below cannot
  // wrap.
  if (field.size() < kPrefix.size() + kSuffix.size() || !field.starts_with(kPrefix) || !field.ends_with(kSuffix))
    return std::nullopt;
  const std::string_view id = field.substr(kPrefix.size(), field.size() - kPrefix.size() - kSuffix.size());
  // The sign is skipped only for the digit check: "seg_-5.qz7:ab" yields "-5".
  const std::string_view magnitude = !id.empty() && (id[0] == '+' || id[0] == '-') ? id.substr(1) : id;
  if (!all_digits(magnitude)) return std::nullopt;
  return id;
}

std::vector<std::string_view> detail_fields(std::string_view detail) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    const size_t colon = detail.find(':', start);
    // A trailing colon gives a last empty field: "a:" splits into "a" and "".
    fields.push_back(detail.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return fields;
    start = colon + 1;
  }
}

bool is_table_written_name(std::string_view name) {
  return is_segment_file_name(name) || parse_batch_name(name) ||
         (name.size() == kManifestName.size() + 4 && name.starts_with(kManifestName) && name.ends_with(".tmp"));
}

std::optional<std::string> compacted_ids_text(std::string_view detail) {
  constexpr std::string_view kFrom = "from=";
  const size_t at = detail.rfind(kFrom);
  if (at == std::string_view::npos) return std::nullopt;
  std::string ids(detail.substr(at + kFrom.size()));
  // ['1','2'] becomes ["1","2"]; the result is not checked to be valid JSON.
  for (char& c : ids)
    if (c == '\'') c = '"';
  return ids;
}

}  // namespace qz7::table

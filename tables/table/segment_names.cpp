#include "tables/table/segment_names.h"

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

}  // namespace

std::string segment_file_name(std::string_view digits) {
  std::string name(kPrefix);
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
  if (field.size() < kPrefix.size() + kSuffix.size() || !field.starts_with(kPrefix) || !field.ends_with(kSuffix))
    return std::nullopt;
  const std::string_view id = field.substr(kPrefix.size(), field.size() - kPrefix.size() - kSuffix.size());
  const std::string_view magnitude = !id.empty() && (id[0] == '+' || id[0] == '-') ? id.substr(1) : id;
  if (!all_digits(magnitude)) return std::nullopt;
  return id;
}

std::vector<std::string_view> detail_fields(std::string_view detail) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    const size_t colon = detail.find(':', start);
    fields.push_back(detail.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return fields;
    start = colon + 1;
  }
}

std::optional<std::string> compacted_ids_text(std::string_view detail) {
  constexpr std::string_view kFrom = "from=";
  const size_t at = detail.rfind(kFrom);
  if (at == std::string_view::npos) return std::nullopt;
  std::string ids(detail.substr(at + kFrom.size()));
  for (char& c : ids)
    if (c == '\'') c = '"';
  return ids;
}

}  // namespace qz7::table

#include "readers/common/column_names.h"

namespace qz7::readers {

void NameIndex::add(std::string name) {
  columns_[name].push_back(names_.size());
  names_.push_back(std::move(name));
}

const std::vector<size_t>& NameIndex::bearers(std::string_view name) const {
  static const std::vector<size_t> kNone;
  const auto it = columns_.find(std::string(name));
  return it == columns_.end() ? kNone : it->second;
}

std::string ambiguous_name_message(std::string_view quoted_name, const std::vector<size_t>& columns) {
  std::string out = "column name " + std::string(quoted_name) + " is ambiguous: it names columns ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += i + 1 == columns.size() ? " and " : ", ";
    out += std::to_string(columns[i]);
  }
  return out + "; give the column number instead";
}

std::string ambiguous_path_end_message(std::string_view quoted_name, const std::vector<std::string>& quoted_paths) {
  std::string out = "column name " + std::string(quoted_name) + " is ambiguous: it ends the paths ";
  for (size_t i = 0; i < quoted_paths.size(); ++i) {
    if (i > 0) out += i + 1 == quoted_paths.size() ? " and " : ", ";
    out += quoted_paths[i];
  }
  return out + "; give the whole path";
}

}  // namespace qz7::readers

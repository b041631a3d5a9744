/*
 * Resolves repeated column names in two ways: one makes each name unique by adding suffixes, the
 * other keeps repeats and lists every column that bears a name. The message builders turn such a
 * list, or a list of paths, into text for the caller's error.
 */
#include "readers/common/column_names.h"

namespace qz7::readers {

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::vector<std::string> engine_column_names(const std::vector<std::string>& names) {
  // Per name taken (lower case): how many later columns asked for it.
  std::unordered_map<std::string, size_t> taken;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (std::string name : names) {
    // The count stays with the taken name, so a,a,a gives a, a_1, a_2; each new candidate is
    // looked up again because it may itself be taken.
    for (auto it = taken.find(ascii_lower(name)); it != taken.end(); it = taken.find(ascii_lower(name)))
      name += "_" + std::to_string(++it->second);
    taken.emplace(ascii_lower(name), 0);
    out.push_back(std::move(name));
  }
  return out;
}

void NameIndex::add(std::string name) {
  // Must run before the push: the size is still this column's number, and name is not yet moved
  // from.
  columns_[name].push_back(names_.size());
  names_.push_back(std::move(name));
}

const std::vector<size_t>& NameIndex::bearers(std::string_view name) const {
  // Static, so the reference returned for an unknown name outlives the call.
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
    // Two paths are joined by " and " alone; commas appear from three on.
    if (i > 0) out += i + 1 == quoted_paths.size() ? " and " : ", ";
    out += quoted_paths[i];
  }
  return out + "; give the whole path";
}

}  // namespace qz7::readers

// Column names as references take them: a name that more than one column bears names
// none of them (a table whose header repeats a name, NDJSON written before columns
// were named by their paths, where "code" may be o.code and d.code).
//
// Plain C++: the callers raise their own errors with the message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qz7::readers {

// The columns of a table by the bytes of their names.
class NameIndex {
 public:
  // Names the next column (0, 1, ... in the order of the calls).
  void add(std::string name);
  // The columns that bear name, ascending: none, one, or several (a name that names no
  // column by itself).
  const std::vector<size_t>& bearers(std::string_view name) const;
  // The names, by column.
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::vector<size_t>> columns_;
};

// The refusal of a name that the columns listed (ascending, at least two) bear:
// "column name <quoted_name> is ambiguous: it names columns 1 and 2; give the column
// number instead". quoted_name is the name as the caller quotes it.
std::string ambiguous_name_message(std::string_view quoted_name, const std::vector<size_t>& columns);

// The names a SQL engine reading the CSV (DuckDB's read_csv) gives columns whose
// header repeats a name, in column order: a name that an earlier column already took
// (letter case aside, ASCII only) takes "_" and its count of earlier takers, again
// until it is free: a,b,a,b gives a,b,a_1,b_1 and a,a_1,a gives a,a_1,a_1_1. Names
// that repeat nothing stay as they are.
std::vector<std::string> engine_column_names(const std::vector<std::string>& names);

// The refusal of a key that ends more than one path of NDJSON records (the paths
// o.code and d.code for code): "column name <quoted_name> is ambiguous: it ends the
// paths <quoted_paths[0]> and <quoted_paths[1]>; give the whole path". The names are
// as the caller quotes them.
std::string ambiguous_path_end_message(std::string_view quoted_name, const std::vector<std::string>& quoted_paths);

}  // namespace qz7::readers

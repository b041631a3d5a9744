/*
 * Builds the SQL text that reads, rechecks and deletes a watermark range, by plain concatenation
 * without any state. The ordered select, the range delete and the recheck share range_condition,
 * so with the same has_cursor they pick rows by the same bounds. The statement builders insert
 * their arguments exactly as given, so quoting, and percent doubling for "%s" drivers, must come
 * first.
 */
#include "tiering/archiver/range_sql.h"

namespace qz7::archiver {

// An empty q is found at position 0 of any name, so every name is then refused.
bool identifier_allowed(std::string_view name, std::string_view q) {
  return name.find(q) == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string quote_identifier(std::string_view name, std::string_view q) {
  std::string out;
  out.reserve(name.size() + 2 * q.size());
  return out.append(q).append(name).append(q);
}

// Apply this once per identifier: a%b becomes a%%b, and a second pass would make it a%%%%b.
std::string escape_percent(std::string_view quoted) {
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

// A row whose watermark is NULL satisfies neither comparison, so it is neither selected nor
// deleted.
std::string range_condition(std::string_view wq, std::string_view ph, bool has_cursor) {
  std::string out;
  if (has_cursor) out.append(wq).append(" > ").append(ph).append(" AND ");
  return out.append(wq).append(" < ").append(ph);
}

std::string select_statement(std::string_view tq, std::string_view wq, std::string_view ph, bool has_cursor) {
  std::string out = "SELECT * FROM ";
  return out.append(tq).append(" WHERE ").append(range_condition(wq, ph, has_cursor)).append(" ORDER BY ").append(wq);
}

std::string closed_range_statement(std::string_view tq, std::string_view wq, std::string_view ph,
                                   std::string_view lock) {
  std::string out = "SELECT * FROM ";
  // Both ends are inclusive, unlike range_condition, so low equal to high still finds the rows at
  // that one watermark.
  return out.append(tq).append(" WHERE ").append(wq).append(" >= ").append(ph).append(" AND ").append(wq).append(
      " <= ").append(ph).append(lock);
}

std::string delete_statement(std::string_view tq, std::string_view wq, std::string_view ph, bool has_cursor) {
  std::string out = "DELETE FROM ";
  return out.append(tq).append(" WHERE ").append(range_condition(wq, ph, has_cursor));
}

std::string recheck_statement(std::string_view tq, std::string_view wq, std::string_view ph, bool has_cursor,
                              std::string_view locator, bool lock) {
  std::string out = "SELECT ";
  // The locator comes first, so the table's own columns start after it in each result row.
  if (!locator.empty()) out.append(locator).append(", ");
  out.append(tq).append(".* FROM ").append(tq).append(" WHERE ").append(range_condition(wq, ph, has_cursor));
  if (lock) out.append(" FOR UPDATE");
  return out;
}

std::string delete_row_statement(std::string_view tq, std::string_view id, std::string_view ph) {
  std::string out = "DELETE FROM ";
  return out.append(tq).append(" WHERE ").append(id).append(" = ").append(ph);
}

std::string delete_tuples_statement(std::string_view tq, std::string_view ph) {
  std::string out = "DELETE FROM ";
  // A ctid is unique only within one table: two partitions can both hold (0,1), and tableoid tells
  // them apart. The oid is bound first, then the array.
  return out.append(tq).append(" WHERE tableoid = ").append(ph).append("::oid AND ctid = ANY(").append(ph).append(
      "::tid[])");
}

}  // namespace qz7::archiver

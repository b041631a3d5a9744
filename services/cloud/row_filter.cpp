/*
 * Tests one stored cell against one condition by reducing the comparison to a sign and applying
 * the operator to it. exact_ok (CSV) and json_exact_ok (NDJSON) first reject a missing value, each
 * by its own rule, then share value_ok. There is no shared state; the caller supplies the scratch
 * buffer.
 */
#include "services/cloud/row_filter.h"

#include <cmath>
#include <cstring>

#include "codecs/json_common/json_values.h"
#include "codecs/qcolumnar/cells.h"
#include "interop/sql/typed_cells.h"

namespace qz7::cloud::sql {

CmpOp cmp_op(std::string_view op) {
  if (op == "=") return CmpOp::eq;
  if (op == ">") return CmpOp::gt;
  if (op == ">=") return CmpOp::ge;
  if (op == "<") return CmpOp::lt;
  if (op == "<=") return CmpOp::le;
  return CmpOp::other;
}

// Integers are tried first to keep them exact: 9007199254740993 would round to 9007199254740992 as
// a double.
std::optional<pushdown::Num> cell_number(std::string_view cell) {
  if (auto i = pushdown::parse_int_cell(cell)) return i;
  // parse_float reads a cell with its own unquoting; the cell here is decoded
  // already, and float() refuses a text that still carries quotes.
  if (pushdown::unquote(cell).size() != cell.size()) return std::nullopt;
  if (auto f = pushdown::parse_float(cell)) return pushdown::Num::of_real(*f);
  return std::nullopt;
}

namespace {

// exact_ok of a cell that is a value, an empty one too.
bool value_ok(std::string_view cell, CmpOp op, const FilterValue& value) {
  // Sign of cell against value. An unreadable cell returns before the switch, so it fails every
  // operator.
  int c;
  if (value.engine_type) {
    const auto v = ::qz7::sql::engine_value(*value.engine_type, cell);
    if (!v) return false;
    c = *v < value.engine_value ? -1 : *v > value.engine_value ? 1 : 0;
  } else if (value.numeric && value.doubles) {
    // This path bypasses cell_number, so it repeats the quote check.
    if (pushdown::unquote(cell).size() != cell.size()) return false;
    const auto f = pushdown::parse_float(cell);
    if (!f) return false;
    c = pushdown::compare_doubles(*f, value.dbl);
  } else if (value.numeric) {
    const auto n = cell_number(cell);
    if (!n) return false;
    c = pushdown::compare(*n, value.num);
  } else {
    // For "ab" against "abc" the two common bytes match, so the shorter cell gives -1.
    const size_t common = cell.size() < value.text.size() ? cell.size() : value.text.size();
    const int m = common ? std::memcmp(cell.data(), value.text.data(), common) : 0;
    c = m < 0 ? -1 : m > 0 ? 1 : (cell.size() < value.text.size() ? -1 : cell.size() > value.text.size() ? 1 : 0);
  }
  switch (op) {
    case CmpOp::eq:
      return c == 0;
    case CmpOp::gt:
      return c > 0;
    case CmpOp::ge:
      return c >= 0;
    case CmpOp::lt:
      return c < 0;
    case CmpOp::le:
      return c <= 0;
    case CmpOp::other:
      return false;
  }
  return false;
}

}  // namespace

// The empty check stays out of value_ok because an empty JSON string is a value.
bool exact_ok(std::string_view cell, CmpOp op, const FilterValue& value) {
  return !cell.empty() && value_ok(cell, op, value);
}

// The result may point into cell or scratch, so both must outlive it unchanged.
std::string_view json_answer_value(std::string_view cell, std::string& scratch) {
  return json::json_kind(cell) == json::JsonKind::string ? json::json_value(cell, scratch) : cell;
}

bool json_exact_ok(std::string_view cell, CmpOp op, const FilterValue& value, std::string& scratch) {
  // Tested before decoding, so the quoted string "null" still counts as text.
  if (json::json_kind(cell) == json::JsonKind::null) return false;
  return value_ok(json::json_value(cell, scratch), op, value);
}

}  // namespace qz7::cloud::sql

/*
 * Compares text cells with SQL literals by value: each side is turned into one int64 and the
 * integers are compared. engine_value reads the cells and engine_literal the literal; they part
 * ways only for types with moments. SqlTyping and EqualCellValues gather their result over several
 * add() calls, and sql_type_name and equal_cell_values run them over a single part.
 * engine_equality ties these together: it types the column, collects the spellings that equal the
 * literal, and chooses between text comparison, cell values and a refusal.
 */
#include "interop/sql/typed_cells.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "codecs/json_common/json_values.h"
#include "framework/pushdown/engine_types.h"
#include "framework/pushdown/literal_values.h"
#include "framework/pushdown/numbers.h"
#include "framework/pushdown/temporal_values.h"
#include "framework/pushdown/csv_values.h"
#include "interop/arrow/json_columns.h"
#include "interop/sql/temporal_bounds.h"

namespace qz7::sql {

using arrow_export::ValueType;

std::optional<int64_t> engine_value(ValueType type, std::string_view text) {
  if (type.moments) {
    auto v = pushdown::temporal_value(*type.moments, text);
    // The text is tried as it stands first. The second try runs only when unquote removed
    // something, since the same text would fail again.
    if (const std::string_view u = pushdown::unquote(text); !v && u.size() != text.size())
      v = pushdown::temporal_value(*type.moments, u);
    return v;
  }
  switch (type) {
    case ValueType::boolean:
      // The test is on the optional, not on the boolean in it, so a cell that reads as false gives
      // 0 and not nullopt.
      if (const auto b = arrow_export::csv_boolean(text)) return *b ? 1 : 0;
      return std::nullopt;
    case ValueType::date32:
      return arrow_export::csv_date(text);
    case ValueType::timestamp:
      if (const auto t = arrow_export::csv_timestamp(text)) return t;
      // A date counts as its midnight, computed in 64 bits: day 20000 gives 20000 * 86400 *
      // 1000000 = 1728000000000000.
      if (const auto d = arrow_export::csv_date(text)) return int64_t{*d} * 86400 * 1000000;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> engine_literal(ValueType type, std::string_view text) {
  if (!type.moments) return engine_value(type, text);
  return pushdown::temporal_literal(type.moments->kind, text);
}

bool reads_as_engine_value(std::string_view text) {
  return arrow_export::csv_boolean(text) || arrow_export::csv_date(text) || arrow_export::csv_timestamp(text) ||
         pushdown::temporal_literal(pushdown::TemporalKind::timestamp_tz, text) ||
         pushdown::temporal_literal(pushdown::TemporalKind::time, text);
}

bool may_name_engine_value(std::string_view text) {
  const size_t p = text.find_first_not_of(" \t");
  // The npos test comes before text[p], so empty or blank text is never indexed.
  return reads_as_engine_value(text) || (p != std::string_view::npos && text[p] >= '0' && text[p] <= '9');
}

const char* engine_type_name(ValueType type) {
  switch (type) {
    case ValueType::boolean:
      return "BOOLEAN";
    case ValueType::date32:
      return "DATE";
    case ValueType::timestamp:
      return "TIMESTAMP";
    case ValueType::timestamp_tz:
      return "TIMESTAMP WITH TIME ZONE";
    case ValueType::time64:
      return "TIME";
    default:
      return nullptr;
  }
}

std::optional<std::string> json_number_obstacle(const arrow_export::CellColumn& cells) {
  std::string scratch;
  for (size_t i = 0; i < cells.rows; ++i) {
    const std::string_view cell = cells.at(i);
    const json::JsonKind kind = json::json_kind(cell);
    if (kind == json::JsonKind::null || kind == json::JsonKind::integer || kind == json::JsonKind::number) continue;
    if (kind == json::JsonKind::string && pushdown::read_decimal(json::json_value(cell, scratch))) continue;
    std::string text;
    // When the engine's form cannot be built, the raw JSON text stands in; assigning it drops
    // whatever the failed call had appended.
    if (!json::append_engine_json(text, json::json_text(cell))) text = json::json_text(cell);
    return text;
  }
  return std::nullopt;
}


std::string_view sql_type_name(const arrow_export::CellColumn& cells, bool values, bool json) {
  SqlTyping typing(values, json);
  typing.add(cells);
  return typing.name();
}

void SqlTyping::add(const arrow_export::CellColumn& cells) {
  if (json_) {
    json_typing_.add(cells);
    return;
  }
  engine_.add(cells);
}

std::string_view SqlTyping::name() const {
  if (json_) {
    const arrow_export::JsonType type = json_typing_.type();
    // A new kind needs its own case: without one, control drops to the return below, which asks
    // engine_, and engine_ is given no cells when json_ is set.
    switch (type.kind) {
      case arrow_export::JsonColumnType::boolean:
        return "BOOLEAN";
      case arrow_export::JsonColumnType::int64:
        return "BIGINT";
      case arrow_export::JsonColumnType::digits:
        return "HUGEINT";
      case arrow_export::JsonColumnType::float64:
        return "DOUBLE";
      case arrow_export::JsonColumnType::text:
        return "VARCHAR";
      case arrow_export::JsonColumnType::json:
        return "JSON";
      case arrow_export::JsonColumnType::temporal:
        return pushdown::temporal_type_name(type.moments.kind);
    }
  }
  return engine_sql_name(engine_.type(), engine_.bare_integers());
}

std::string_view engine_sql_name(ValueType type, bool bare_integers) {
  if (const char* name = engine_type_name(type)) return name;
  switch (type) {
    case ValueType::int64:
      return "BIGINT";
    case ValueType::decimal128:
      return "HUGEINT";
    case ValueType::float64:
      return "DOUBLE";
    default:
      break;
  }
  return bare_integers ? "BIGNUM" : "VARCHAR";
}

std::variant<int64_t, std::string> range_bound(ValueType type, std::string_view literal, bool number,
                                               std::string_view column_name) {
  if (type.moments) {
    // Dates, timestamps and times: what qz7 sql casts and refuses, in its words.
    auto v = temporal_literal_value(type.moments->kind, pushdown::Literal{!number, std::string(literal)}, column_name);
    if (auto* refusal = std::get_if<std::string>(&v)) return std::move(*refusal);
    return static_cast<int64_t>(std::get<i128>(v));
  }
  // engine_type_name must not give nullptr here, as adding a null pointer to a std::string is
  // undefined; the precondition in the header rules that out.
  const std::string what = std::string("the ") + engine_type_name(type) + " column '" + std::string(column_name) + "'";
  if (number)
    return what + " compares with values of its type, written in quotes, not with the number " + std::string(literal);
  if (const auto v = engine_literal(type, literal)) return *v;
  return "'" + std::string(literal) + "' is not a value of " + what;
}

std::optional<std::vector<std::string>> equal_cell_values(const arrow_export::CellColumn& cells, ValueType type,
                                                          std::string_view literal) {
  EqualCellValues equal(type, literal);
  equal.add(cells);
  return equal.values();
}

EqualCellValues::EqualCellValues(ValueType type, std::string_view literal)
    : type_(type), want_(engine_literal(type, literal)) {}

void EqualCellValues::add(const arrow_export::CellColumn& cells) {
  if (!want_) return;
  for (size_t i = 0; i < cells.rows; ++i) {
    const std::string_view value = pushdown::unquote(cells.at(i));
    // want_ holds a value here, so a cell that does not read as the type compares unequal and is
    // skipped with the others.
    if (value.empty() || engine_value(type_, value) != want_) continue;
    // Duplicates are judged by text, not by value: two spellings of one timestamp both stay, which
    // is what engine_equality counts. found_ owns copies, so a part's cells may go away after
    // add().
    if (std::find(found_.begin(), found_.end(), value) == found_.end()) found_.emplace_back(value);
  }
}

std::optional<std::vector<std::string>> EqualCellValues::values() const {
  // An empty list differs from nullopt: the literal reads as the type but no cell equals it.
  if (!want_) return std::nullopt;
  return found_;
}

EngineEquality engine_equality(const arrow_export::CellColumn& column, std::string_view literal,
                               std::string_view column_name) {
  EngineEquality out;
  if (!reads_as_engine_value(literal)) return out;
  const ValueType type = arrow_export::engine_type(column, false);
  const char* type_name = engine_type_name(type);
  if (!type_name) return out;
  const std::string what = std::string("the ") + type_name + " column '" + std::string(column_name) + "'";
  auto values = equal_cell_values(column, type, literal);
  // A literal can pass the first test as a value of one type, such as a time, and still be no
  // value of this column's type.
  if (!values) {
    out.outcome = EngineEquality::Outcome::refused;
    out.refusal = "'" + std::string(literal) + "' is not a value of " + what;
  } else if (values->size() > 1) {
    out.outcome = EngineEquality::Outcome::refused;
    out.refusal = what + " writes '" + std::string(literal) + "' in " + std::to_string(values->size()) +
                  " ways, which one comparison of its text cannot find";
  } else {
    // One spelling or none is left: with none, cells stays empty and no row matches.
    out.outcome = EngineEquality::Outcome::cells;
    out.cells = std::move(*values);
  }
  return out;
}

}  // namespace qz7::sql

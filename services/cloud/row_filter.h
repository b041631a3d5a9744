// The exact row filter of the cloud store's SQL subset: one cell against one
// condition, after the pushdown has narrowed the rows to a superset of the answer.
//
// Cells are the stored bytes (Latin-1 texts inside the system, one byte per
// character); text values are compared as their UTF-8 bytes. Plain C++, pure and
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/pushdown/predicates.h"
#include "interop/arrow/arrow_export.h"

namespace qz7::cloud::sql {

enum class CmpOp : uint8_t { eq, gt, ge, lt, le, other };

// The operator of a condition text; other for anything but = > >= < <=.
CmpOp cmp_op(std::string_view op);

// A condition value for the filter: a number (exact, or as a double on a column the
// engine types DOUBLE), the UTF-8 bytes of a text, or the value of a column that a SQL
// engine reading the CSV types BOOLEAN, DATE or TIMESTAMP (engine_type set:
// engine_value is that value as qz7::sql::engine_value gives it, and cells compare by
// the value they read as).
struct FilterValue {
  bool numeric = false;
  pushdown::Num num;
  // numeric: cells and num compare as their nearest doubles (num's is dbl), as the
  // engine compares a DOUBLE column's values.
  bool doubles = false;
  double dbl = 0;
  std::string text;
  std::optional<arrow_export::ValueType> engine_type;
  int64_t engine_value = 0;
};

// The number a decoded cell reads as: as an integer when the interpreter's int()
// reads it (white space around it, a sign, digits with single underscores between
// them), else as the double float() reads from it; nullopt for anything else (a text
// still wrapped in double quotes included, since float() refuses the quote).
std::optional<pushdown::Num> cell_number(std::string_view cell);

// Whether "cell op value" holds for a cell already decoded by the CSV cell rule:
// numbers compare by exact value, or as doubles (a cell that does not read as a number
// fails every operator), in the engine's order, where NaN is above every number and
// equal to NaN; values of an engine type by the value the cell reads as (a cell that
// reads as none fails every operator), texts byte by byte (a proper prefix is the
// smaller).
// An empty cell is a missing value (NULL) and fails every operator. An unknown operator
// gives false.
bool exact_ok(std::string_view cell, CmpOp op, const FilterValue& value);

// The cells of an NDJSON archive, each the text of one JSON value as its record writes
// it, read as a SQL engine reading the records (DuckDB read_json) reads them: a string
// as its characters, its escapes decoded (\uXXXX with surrogate pairs, \" \\ \/ \b \f
// \n \r \t), whichever escapes the writer chose.
//
// The value an answer gives of a cell: a string's characters (in scratch when an
// escape was decoded), any other value, null included, as its JSON text.
std::string_view json_answer_value(std::string_view cell, std::string& scratch);
// Whether "cell op value" holds for the value of a cell, as exact_ok compares values:
// JSON null is the missing value, which fails every operator; an empty string is the
// empty text.
bool json_exact_ok(std::string_view cell, CmpOp op, const FilterValue& value, std::string& scratch);

}  // namespace qz7::cloud::sql

// The type a SQL engine reading a CSV file (DuckDB's read_csv) gives a column, decided
// from its cells, and the record of those types that a table's archive carries.
//
// Plain C++, pure and thread-safe (an EngineTyping is one caller's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/pushdown/temporal_values.h"

namespace qz7::arrow_export {

// The Arrow type an output column is built as: timestamp is timestamp[us] without a
// time zone, timestamp_tz timestamp[us, tz=UTC] (instants), time64 time64[us],
// decimal128 is decimal128(38, 0) (integers past 64 bits, kept exact). A CSV column of
// dates, timestamps or times also carries the form its cells are written in (moments:
// pushdown::CsvTemporalTyping's type); the kind alone decides a comparison of two types.
struct ValueType {
  enum Kind : uint8_t { int64, float64, utf8, boolean, date32, timestamp, decimal128, timestamp_tz, time64 };
  Kind kind = utf8;
  std::optional<pushdown::TemporalType> moments;
  ValueType() = default;
  ValueType(Kind k) : kind(k) {}  // NOLINT: a kind is a type
  ValueType(Kind k, pushdown::TemporalType m) : kind(k), moments(m) {}
  operator Kind() const { return kind; }  // NOLINT
};

// One column of a row-major cell grid: cell i is cells[i * stride], for i below rows.
struct CellColumn {
  const std::string_view* cells = nullptr;
  size_t rows = 0;
  size_t stride = 1;
  std::string_view at(size_t i) const { return cells[i * stride]; }
};

// The type a column leaves as, decided from its cells as a SQL engine reading the CSV
// types a column (framework/pushdown/engine_types.h): an empty cell is a missing value
// (NULL) and takes no part; int64 when every other cell reads as an integer within 64
// bits, decimal128 when every other cell is such an integer and some are past 64 bits
// (utf8, keeping their digits, when one has more than 38), float64 when every other
// cell reads as a number; boolean when every other cell reads as one; time64, date32,
// timestamp or timestamp_tz with the form of its cells as pushdown::CsvTemporalTyping
// types them (the first cell on the line after a header); utf8 when one keeps text a
// number would lose (a leading zero as in "00501", a plus sign, an underscore) or is
// none of these, and utf8 when no cell holds a value. values: the cells are values already (a table read by its cell rule);
// otherwise a cell enclosed in double quotes is read without them (and only a bare
// integer is int64 or decimal128).
ValueType engine_type(const CellColumn& cells, bool values);

// engine_type of a column whose cells come in parts (a table read a few row groups at
// a time): add() each part in turn; type() is engine_type of all of them at once.
class EngineTyping {
 public:
  explicit EngineTyping(bool values) : values_(values) {}
  void add(const CellColumn& cells);
  ValueType type() const;
  // Whether every cell that holds a value is a bare integer (its text unquoted), and one
  // does: a column a SQL engine keeps as its digits when some are past 38 digits.
  bool bare_integers() const { return any_ && bare_; }
  // Whether every cell that holds a value is a truth value (pushdown::engine_boolean),
  // and one does: what a SQL front end compares as BOOLEAN.
  bool truths() const { return any_ && truths_; }
  // The form the values are dates, timestamps or times in, as pushdown::CsvTemporalTyping
  // types them (whatever type() says of numbers or truth values); nullopt when none.
  std::optional<pushdown::TemporalType> moments() const { return moments_.type(); }

 private:
  bool values_;
  bool any_ = false;       // a cell holds a value
  bool numbers_ = true;    // every value reads as a number
  bool integers_ = true;   // ... as a bare integer
  bool huge_ = false;      // ... one past 64 bits
  bool beyond_ = false;    // ... one past 38 digits
  bool booleans_ = true;   // every value reads as one
  bool bare_ = true;       // every value is a bare integer
  bool truths_ = true;     // every value is a truth value
  uint64_t rows_ = 0;      // cells added, empty ones too
  pushdown::CsvTemporalTyping moments_;  // of the values, while every one may be a moment
};

// Whether an integer text (pushdown::E_INT) is within the signed 64-bit range.
bool fits_int64(std::string_view cell);

// Whether value (a cell's value, not empty) may be a cell of a column EngineTyping
// types t: a number of a numeric type within its range, a truth value, a moment in t's
// form. Always true for utf8.
bool fits_type(const ValueType& t, std::string_view value);

// The first cell of cells (values) that holds a value and does not fit t (fits_type);
// nullopt when every one fits.
std::optional<std::string_view> unfit_cell(const CellColumn& cells, const ValueType& t);

// What a table's columns were learnt to be when the archive was written, from every cell
// of every row: per column, what EngineTyping tells once each cell was added.
struct RecordedColumn {
  ValueType type;                                   // EngineTyping::type
  bool bare_integers = false;                       // EngineTyping::bare_integers
  bool truths = false;                              // EngineTyping::truths
  std::optional<pushdown::TemporalType> moments;    // EngineTyping::moments
  bool operator==(const RecordedColumn& o) const {
    return type.kind == o.type.kind && type.moments == o.type.moments && bare_integers == o.bare_integers &&
           truths == o.truths && moments == o.moments;
  }
};

RecordedColumn recorded_column(const EngineTyping& typing);

// The record: the tag "types", a varint count of columns, then per column its type's
// kind, a flags byte (bare integers, truths, moments) and, with moments, their kind and
// form.
std::string write_recorded_columns(const std::vector<RecordedColumn>& columns);

// The columns of a record of ncols columns, or nullopt when record is anything else (no
// record, another count, a kind, flag or form this reader does not know, bytes after
// it, a type that disagrees with its moments).
std::optional<std::vector<RecordedColumn>> parse_recorded_columns(std::string_view record, size_t ncols);

}  // namespace qz7::arrow_export

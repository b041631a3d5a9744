// Columns of cells as Arrow arrays, handed over through the Arrow C data interface.
//
// Cells are byte spans (the codec's decoded blocks); each output column becomes one
// int64, float64, boolean, date32, timestamp[us] (also in UTC), decimal128(38, 0) or
// UTF-8 string array whose buffers this library allocates and owns
// until a consumer takes the C structs and later calls their release callback. Plain
// C++: no Python, no Arrow library, only the interface's C structs (arrow/c/abi.h).
#pragma once

#include <arrow/c/abi.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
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

// The most data bytes one string array holds: its offsets are 32-bit.
inline constexpr uint64_t MAX_STRING_CHUNK = (uint64_t{1} << 31) - 1;

// One column of a row-major cell grid: cell i is cells[i * stride], for i below rows.
struct CellColumn {
  const std::string_view* cells = nullptr;
  size_t rows = 0;
  size_t stride = 1;
  std::string_view at(size_t i) const { return cells[i * stride]; }
};

// A cell that does not convert to the column's type.
struct BadCell : std::runtime_error {
  // not_value: a cell of a boolean, date32, timestamp or decimal128 column that does
  // not read as one (csv_values.h).
  enum class Why { not_integer, not_number, integer_range, not_value };
  BadCell(Why why, std::string cell);
  Why why;
  std::string cell;  // the cell's bytes as stored
};

// What a bad cell's conversion says, in the words of the interpreter's int() and
// float() ("invalid literal for int() with base 10: 'x'"), the cell shown as UTF-8
// text in single quotes.
std::string bad_cell_text(const BadCell& e);

// One exported array: an ArrowSchema and an ArrowArray, both released when the object
// goes away unless a consumer moved them out first (their release set to null).
class ExportedArray {
 public:
  ExportedArray();
  ~ExportedArray();
  ExportedArray(const ExportedArray&) = delete;
  ExportedArray& operator=(const ExportedArray&) = delete;

  int64_t length() const { return array_.length; }
  // True until take_schema and take_array have both run.
  bool available() const { return schema_.release != nullptr && array_.release != nullptr; }
  // Moves the structs into out (the caller's storage): the consumer owns them from then
  // on and calls their release exactly once. REQUIRES: available().
  void take_schema(ArrowSchema* out);
  void take_array(ArrowArray* out);

  // Used by the builders: the array's structs, filled once.
  ArrowSchema& schema() { return schema_; }
  ArrowArray& array() { return array_; }

 private:
  ArrowSchema schema_{};
  ArrowArray array_{};
};

// An output column: one array, or several (in row order) when its text runs past
// max_chunk bytes of string data.
using Column = std::vector<std::unique_ptr<ExportedArray>>;

// A numeric column (int64 or float64) filled in row ranges, so that several threads
// can share one long column: fill() of disjoint ranges may run concurrently; finish()
// once every row is filled. Cells convert as build_column says (an empty cell null).
class NumberColumn {
 public:
  // REQUIRES: type is int64 or float64. Throws std::bad_alloc.
  NumberColumn(ValueType type, size_t rows);
  ~NumberColumn();
  NumberColumn(const NumberColumn&) = delete;
  NumberColumn& operator=(const NumberColumn&) = delete;
  // Rows [begin, end) of cells; BadCell for the first bad one among them.
  void fill(const CellColumn& cells, size_t begin, size_t end);
  // The column's one array. REQUIRES: every row filled; called once.
  Column finish();

 private:
  ValueType type_;
  void* values_;                // the array's value buffer
  std::vector<uint8_t> blank_;  // per row: 1 when its cell is empty (null)
  std::unique_ptr<ExportedArray> array_;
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

 private:
  bool values_;
  bool any_ = false;       // a cell holds a value
  bool numbers_ = true;    // every value reads as a number
  bool integers_ = true;   // ... as a bare integer
  bool huge_ = false;      // ... one past 64 bits
  bool beyond_ = false;    // ... one past 38 digits
  bool booleans_ = true;   // every value reads as one
  uint64_t rows_ = 0;      // cells added, empty ones too
  pushdown::CsvTemporalTyping moments_;  // of the values, while every one may be a moment
};

// The Arrow format string of an array of type t ("l", "g", "u", ...).
const char* arrow_format(ValueType t);

// Builds one column, in which an empty cell is null (a SQL engine reads a blank field
// as a missing value) whatever the type:
//  - int64: each cell as the interpreter's int() reads text (white space 09-0D, 20,
//    85, A0 around it, one sign, ASCII digits with single underscores between them);
//    BadCell not_integer, or integer_range outside the signed 64-bit range;
//  - float64: each cell by the codec's number rule (one layer of double quotes, the
//    same white space, underscores between digits, inf/infinity/nan in any case with a
//    sign), correctly rounded; BadCell not_number otherwise;
//  - boolean, decimal128: each cell's value (without one layer of double quotes) as
//    csv_values.h reads it; time64, date32, timestamp, timestamp_tz: as
//    pushdown::temporal_value reads it in the type's form (moments; without one, the
//    ISO forms csv_values.h reads); BadCell not_value otherwise;
//  - utf8: each cell's bytes as UTF-8 text, each maximal ill-formed subsequence
//    replaced by U+FFFD (the interpreter's "replace" handler). A new array starts
//    wherever the data would pass max_chunk bytes; a single cell larger than max_chunk
//    stays whole in an array of its own, and one larger than MAX_STRING_CHUNK is a
//    ValueError.
// The first bad cell in row order is the one reported.
// REQUIRES: max_chunk >= 1. Throws std::bad_alloc when memory runs out.
Column build_column(const CellColumn& cells, ValueType type, uint64_t max_chunk = MAX_STRING_CHUNK);

}  // namespace qz7::arrow_export

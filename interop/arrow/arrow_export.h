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
#include "framework/pushdown/engine_typing.h"

namespace qz7::arrow_export {

// The most data bytes one string array holds: its offsets are 32-bit.
inline constexpr uint64_t MAX_STRING_CHUNK = (uint64_t{1} << 31) - 1;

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

#include "interop/arrow/arrow_export.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "codecs/qcolumnar/cells.h"
#include "framework/pushdown/engine_types.h"
#include "framework/pushdown/predicates.h"
#include "framework/support/errors.h"
#include "framework/support/utf8.h"
#include "framework/pushdown/csv_values.h"

namespace qz7::arrow_export {
namespace {

// Arrow asks for 8-byte alignment and recommends 64; every buffer gets 64, and at
// least one cache line, so no buffer pointer is ever null.
constexpr size_t kAlign = 64;

struct FreeAligned {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<void, FreeAligned>;

Buffer allocate(size_t bytes) {
  const size_t rounded = bytes == 0 ? kAlign : (bytes + kAlign - 1) / kAlign * kAlign;
  if (rounded < bytes) throw std::bad_alloc();
  void* p = std::aligned_alloc(kAlign, rounded);
  if (!p) throw std::bad_alloc();
  return Buffer(p);
}

// What one exported array owns: its buffers and the pointer table the ArrowArray
// shows (buffers[0] the validity bitmap, null when no value is null). The schema needs
// nothing beyond static format strings.
struct ArrayData {
  Buffer validity, values, offsets, data;
  const void* buffers[3] = {nullptr, nullptr, nullptr};
};

// Sets the validity bitmap of data from blank(i) for rows [0, n) (bit i set: row i has
// a value, least significant bit first) and returns the number of nulls; no bitmap
// when there is none.
template <typename Blank>
int64_t set_validity(ArrayData& data, size_t n, Blank&& blank) {
  int64_t nulls = 0;
  for (size_t i = 0; i < n; ++i) nulls += blank(i) ? 1 : 0;
  if (nulls == 0) return 0;
  data.validity = allocate((n + 7) / 8);
  auto* bits = static_cast<uint8_t*>(data.validity.get());
  std::memset(bits, 0, (n + 7) / 8);
  for (size_t i = 0; i < n; ++i)
    if (!blank(i)) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  data.buffers[0] = bits;
  return nulls;
}

void release_array(ArrowArray* a) {
  delete static_cast<ArrayData*>(a->private_data);
  a->release = nullptr;
}

void release_schema(ArrowSchema* s) { s->release = nullptr; }

}  // namespace

const char* arrow_format(ValueType t) {
  switch (t) {
    case ValueType::int64:
      return "l";
    case ValueType::float64:
      return "g";
    case ValueType::boolean:
      return "b";
    case ValueType::date32:
      return "tdD";
    case ValueType::timestamp:
      return "tsu:";
    case ValueType::timestamp_tz:
      return "tsu:UTC";
    case ValueType::time64:
      return "ttu";
    case ValueType::decimal128:
      return "d:38,0";
    case ValueType::utf8:
      break;
  }
  return "u";
}

namespace {

// An array of length rows, nulls of them null, over data; ownership of data passes to
// the array.
std::unique_ptr<ExportedArray> exported(ValueType type, int64_t rows, int64_t nulls, std::unique_ptr<ArrayData> data) {
  auto out = std::make_unique<ExportedArray>();
  ArrowSchema& s = out->schema();
  s.format = arrow_format(type);
  s.name = "";
  s.flags = ARROW_FLAG_NULLABLE;
  s.release = release_schema;
  ArrowArray& a = out->array();
  a.length = rows;
  a.null_count = nulls;
  a.n_buffers = type == ValueType::utf8 ? 3 : 2;
  a.buffers = data->buffers;
  a.private_data = data.release();
  a.release = release_array;
  return out;
}

int64_t to_int64(std::string_view cell) {
  // Canonical integers, the common case, take the short road.
  if (auto v = qcolumnar::canonical_int(cell)) return *v;
  const auto n = pushdown::parse_int_cell(cell);
  if (!n) throw BadCell(BadCell::Why::not_integer, std::string(cell));
  if (n->kind != pushdown::Num::Kind::small || n->i < INT64_MIN || n->i > INT64_MAX)
    throw BadCell(BadCell::Why::integer_range, std::string(cell));
  return static_cast<int64_t>(n->i);
}

double to_float64(std::string_view cell) {
  const auto v = pushdown::parse_float(cell);
  if (!v) throw BadCell(BadCell::Why::not_number, std::string(cell));
  return *v;
}

// The string arrays of rows [begin, end): cells copied as they are, or through
// utf8_replace_invalid when repair is set. sizes[i] is cell i's size as written.
void strings(const CellColumn& cells, const std::vector<uint64_t>* sizes, uint64_t max_chunk, Column& col) {
  const size_t n = cells.rows;
  auto size_of = [&](size_t i) { return sizes ? (*sizes)[i] : cells.at(i).size(); };
  size_t begin = 0;
  do {
    // The rows of this array: as many as fit max_chunk, and at least one.
    uint64_t bytes = 0;
    size_t end = begin;
    for (; end < n; ++end) {
      const uint64_t size = size_of(end);
      if (size > MAX_STRING_CHUNK)
        throw ValueError("a text cell of " + std::to_string(size) + " bytes is longer than an Arrow string can be");
      if (end > begin && bytes + size > max_chunk) break;
      bytes += size;
    }
    auto data = std::make_unique<ArrayData>();
    data->offsets = allocate((end - begin + 1) * sizeof(int32_t));
    data->data = allocate(static_cast<size_t>(bytes));
    auto* offsets = static_cast<int32_t*>(data->offsets.get());
    char* text = static_cast<char*>(data->data.get());
    uint64_t at = 0;
    offsets[0] = 0;
    for (size_t i = begin; i < end; ++i) {
      const std::string_view cell = cells.at(i);
      if (sizes) {
        at += utf8_replace_invalid(cell, text + at);
      } else {
        std::memcpy(text + at, cell.data(), cell.size());
        at += cell.size();
      }
      offsets[i - begin + 1] = static_cast<int32_t>(at);
    }
    data->buffers[1] = data->offsets.get();
    data->buffers[2] = data->data.get();
    const int64_t nulls = set_validity(*data, end - begin, [&](size_t i) { return cells.at(begin + i).empty(); });
    col.push_back(exported(ValueType::utf8, static_cast<int64_t>(end - begin), nulls, std::move(data)));
    begin = end;
  } while (begin < n);
}

Column utf8_column(const CellColumn& cells, uint64_t max_chunk) {
  Column col;
  strings(cells, nullptr, max_chunk, col);
  // Copied as stored; almost always valid UTF-8, which one pass over the data shows.
  bool valid = true;
  for (const auto& a : col) {
    const ArrowArray& arr = a->array();
    const auto* offsets = static_cast<const int32_t*>(arr.buffers[1]);
    const std::string_view text(static_cast<const char*>(arr.buffers[2]), static_cast<size_t>(offsets[arr.length]));
    if (!valid_utf8(text)) {
      valid = false;
      break;
    }
  }
  if (valid) return col;
  col.clear();
  std::vector<uint64_t> sizes(cells.rows);
  for (size_t i = 0; i < cells.rows; ++i) sizes[i] = utf8_replace_invalid(cells.at(i), nullptr);
  strings(cells, &sizes, max_chunk, col);
  return col;
}

// The value of a non-empty cell: the cell itself in a table read by its cell rule,
// else the cell without one layer of double quotes.
std::string_view cell_value(std::string_view cell, bool values) { return values ? cell : pushdown::unquote(cell); }

// A column of one value type other than numbers and text: read(value) per non-empty
// cell (without one layer of double quotes, which a value never has), stored by
// store(values buffer, row, value); an empty cell null. bits: one value bit per row,
// else value_bytes_per_row bytes.
template <typename Read, typename Store>
Column typed_column(const CellColumn& cells, ValueType type, size_t value_bytes_per_row, bool bits, Read&& read,
                    Store&& store) {
  const size_t n = cells.rows;
  auto data = std::make_unique<ArrayData>();
  const size_t bytes = bits ? (n + 7) / 8 : n * value_bytes_per_row;
  data->values = allocate(bytes);
  std::memset(data->values.get(), 0, bytes);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view cell = cells.at(i);
    if (cell.empty()) continue;
    const auto v = read(cell_value(cell, false));
    if (!v) throw BadCell(BadCell::Why::not_value, std::string(cell));
    store(data->values.get(), i, *v);
  }
  data->buffers[1] = data->values.get();
  const int64_t nulls = set_validity(*data, n, [&](size_t i) { return cells.at(i).empty(); });
  Column col;
  col.push_back(exported(type, static_cast<int64_t>(n), nulls, std::move(data)));
  return col;
}

// An integer of a decimal128 column: past 64 bits, or within them.
std::optional<__int128> decimal_integer(std::string_view value) {
  if (auto v = csv_huge_integer(value)) return v;
  if (!fits_int64(value)) return std::nullopt;
  return to_int64(value);
}

Column value_column(const CellColumn& cells, ValueType type) {
  if (type.moments && (type == ValueType::date32 || type == ValueType::timestamp || type == ValueType::timestamp_tz ||
                       type == ValueType::time64)) {
    const pushdown::TemporalType moments = *type.moments;
    auto read = [moments](std::string_view v) { return pushdown::temporal_value(moments, v); };
    if (type == ValueType::date32)
      return typed_column(cells, type, 4, false, read, [](void* buf, size_t i, int64_t v) {
        static_cast<int32_t*>(buf)[i] = static_cast<int32_t>(v);
      });
    return typed_column(cells, type, 8, false, read,
                        [](void* buf, size_t i, int64_t v) { static_cast<int64_t*>(buf)[i] = v; });
  }
  switch (type) {
    case ValueType::boolean:
      return typed_column(cells, type, 0, true, csv_boolean, [](void* buf, size_t i, bool v) {
        if (v) static_cast<uint8_t*>(buf)[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      });
    case ValueType::date32:
      return typed_column(cells, type, 4, false, csv_date,
                          [](void* buf, size_t i, int32_t v) { static_cast<int32_t*>(buf)[i] = v; });
    case ValueType::timestamp:
      return typed_column(cells, type, 8, false, csv_timestamp,
                          [](void* buf, size_t i, int64_t v) { static_cast<int64_t*>(buf)[i] = v; });
    default:
      break;
  }
  // Little-endian two's complement, as Arrow stores a 128-bit decimal.
  return typed_column(cells, ValueType::decimal128, 16, false, decimal_integer,
                      [](void* buf, size_t i, __int128 v) { std::memcpy(static_cast<char*>(buf) + i * 16, &v, 16); });
}

}  // namespace

NumberColumn::NumberColumn(ValueType type, size_t rows) : type_(type), blank_(rows, 0) {
  auto data = std::make_unique<ArrayData>();
  data->values = allocate(rows * 8);
  data->buffers[1] = values_ = data->values.get();
  array_ = exported(type, static_cast<int64_t>(rows), 0, std::move(data));
}

NumberColumn::~NumberColumn() = default;

void NumberColumn::fill(const CellColumn& cells, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    const std::string_view cell = cells.at(i);
    if (cell.empty()) {
      blank_[i] = 1;
      if (type_ == ValueType::int64) {
        static_cast<int64_t*>(values_)[i] = 0;
      } else {
        static_cast<double*>(values_)[i] = 0;
      }
    } else if (type_ == ValueType::int64) {
      static_cast<int64_t*>(values_)[i] = to_int64(cell);
    } else {
      static_cast<double*>(values_)[i] = to_float64(cell);
    }
  }
}

Column NumberColumn::finish() {
  ArrowArray& a = array_->array();
  // a.buffers is the data's pointer table: the bitmap set here shows through it.
  a.null_count = set_validity(*static_cast<ArrayData*>(a.private_data), blank_.size(),
                              [&](size_t i) { return blank_[i] != 0; });
  Column col;
  col.push_back(std::move(array_));
  return col;
}

BadCell::BadCell(Why why, std::string cell)
    : std::runtime_error("cell does not convert"), why(why), cell(std::move(cell)) {}

std::string bad_cell_text(const BadCell& e) {
  auto quoted = [](std::string_view cell) {
    std::string text(utf8_replace_invalid(cell, nullptr), '\0');
    utf8_replace_invalid(cell, text.data());
    return "'" + text + "'";
  };
  switch (e.why) {
    case BadCell::Why::not_integer:
      return "invalid literal for int() with base 10: " + quoted(e.cell);
    case BadCell::Why::not_number:
      return "could not convert string to float: " + quoted(pushdown::unquote(e.cell));
    case BadCell::Why::integer_range:
      return "Python int too large to convert to C long";
    case BadCell::Why::not_value:
      break;
  }
  return "cell " + quoted(e.cell) + " does not read as its column's type";
}

ExportedArray::ExportedArray() = default;

ExportedArray::~ExportedArray() {
  if (schema_.release) schema_.release(&schema_);
  if (array_.release) array_.release(&array_);
}

void ExportedArray::take_schema(ArrowSchema* out) {
  *out = schema_;
  schema_.release = nullptr;
}

void ExportedArray::take_array(ArrowArray* out) {
  *out = array_;
  array_.release = nullptr;
}

Column build_column(const CellColumn& cells, ValueType type, uint64_t max_chunk) {
  switch (type) {
    case ValueType::int64:
    case ValueType::float64: {
      NumberColumn col(type, cells.rows);
      col.fill(cells, 0, cells.rows);
      return col.finish();
    }
    case ValueType::utf8:
      return utf8_column(cells, max_chunk);
    default:
      break;
  }
  return value_column(cells, type);
}

}  // namespace qz7::arrow_export

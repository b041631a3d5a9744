#include "interop/arrow/json_columns.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/json_common/json_values.h"
#include "framework/pushdown/numbers.h"
#include "framework/support/errors.h"
#include "framework/support/utf8.h"

namespace qz7::arrow_export {
namespace {

using json::JsonKind;

// What one array built here owns. Vectors give every buffer the allocator's alignment
// (16 bytes, above the 8 the interface asks for); each holds at least one element, so
// no buffer pointer is null.
struct Owned {
  std::vector<uint8_t> validity, bits;
  std::vector<int32_t> offsets;
  std::vector<char> data;
  const void* buffers[3] = {nullptr, nullptr, nullptr};
};

void release_owned(ArrowArray* a) {
  delete static_cast<Owned*>(a->private_data);
  a->release = nullptr;
}

void release_static_schema(ArrowSchema* s) { s->release = nullptr; }

// Sets bit i of bits (least significant first).
void set_bit(std::vector<uint8_t>& bits, size_t i) { bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8)); }

// An array of format ("b" boolean, "u" UTF-8 text) over owned: its validity bitmap
// from nulls (none when no value is null), buffer 1 and 2 as the caller set them.
std::unique_ptr<ExportedArray> exported(const char* format, const std::vector<uint8_t>& nulls,
                                        std::unique_ptr<Owned> owned, int64_t n_buffers) {
  const size_t rows = nulls.size();
  int64_t null_count = 0;
  for (uint8_t null : nulls) null_count += null;
  if (null_count > 0) {
    owned->validity.assign((rows + 7) / 8, 0);
    for (size_t i = 0; i < rows; ++i)
      if (!nulls[i]) set_bit(owned->validity, i);
    owned->buffers[0] = owned->validity.data();
  }
  auto out = std::make_unique<ExportedArray>();
  ArrowSchema& s = out->schema();
  s.format = format;
  s.name = "";
  s.flags = ARROW_FLAG_NULLABLE;
  s.release = release_static_schema;
  ArrowArray& a = out->array();
  a.length = static_cast<int64_t>(rows);
  a.null_count = null_count;
  a.n_buffers = n_buffers;
  a.buffers = owned->buffers;
  a.private_data = owned.release();
  a.release = release_owned;
  return out;
}

Column boolean_column(const CellColumn& cells) {
  auto owned = std::make_unique<Owned>();
  owned->bits.assign(cells.rows / 8 + 1, 0);
  std::vector<uint8_t> nulls(cells.rows, 0);
  for (size_t i = 0; i < cells.rows; ++i) {
    const std::string_view v = json::json_text(cells.at(i));
    if (v == "true") set_bit(owned->bits, i);
    nulls[i] = v == "true" || v == "false" ? 0 : 1;
  }
  owned->buffers[1] = owned->bits.data();
  Column col;
  col.push_back(exported("b", nulls, std::move(owned), 2));
  return col;
}

// A text column: each cell's value (text: the string's characters; else the JSON text
// as written), cut into arrays of at most max_chunk bytes of text (at least one value);
// lower: each value in lower case (a UUID as the engine writes it).
Column text_column(const CellColumn& cells, bool decoded, uint64_t max_chunk, bool lower = false) {
  Column col;
  std::string scratch;
  std::unique_ptr<Owned> owned;
  std::vector<uint8_t> nulls;
  auto finish = [&] {
    owned->buffers[1] = owned->offsets.data();
    owned->buffers[2] = owned->data.data();
    col.push_back(exported("u", nulls, std::move(owned), 3));
    nulls.clear();
  };
  auto start = [&] {
    owned = std::make_unique<Owned>();
    owned->offsets.push_back(0);
    owned->data.reserve(1);
  };
  start();
  for (size_t i = 0; i < cells.rows; ++i) {
    const std::string_view cell = cells.at(i);
    const bool null = json::json_kind(cell) == JsonKind::null;
    std::string_view v;
    if (null) {
    } else if (decoded) {
      v = json::json_value(cell, scratch);
    } else {
      scratch.clear();
      v = json::append_engine_json(scratch, json::json_text(cell)) ? std::string_view(scratch) : json::json_text(cell);
    }
    const size_t size = valid_utf8(v) ? v.size() : utf8_replace_invalid(v, nullptr);
    if (size > MAX_STRING_CHUNK)
      throw ValueError("a text cell of " + std::to_string(size) + " bytes is longer than an Arrow string can be");
    if (!nulls.empty() && owned->data.size() + size > max_chunk) {
      finish();
      start();
    }
    const size_t at = owned->data.size();
    owned->data.resize(at + size);
    if (size == v.size()) {
      std::copy(v.begin(), v.end(), owned->data.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      utf8_replace_invalid(v, owned->data.data() + at);
    }
    if (lower)
      for (auto c = owned->data.begin() + static_cast<std::ptrdiff_t>(at); c != owned->data.end(); ++c)
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    owned->offsets.push_back(static_cast<int32_t>(owned->data.size()));
    nulls.push_back(null ? 1 : 0);
  }
  finish();
  return col;
}

// A number column: the values' texts, null an empty text, through NumberColumn.
Column number_column(const CellColumn& cells, ValueType type) {
  std::vector<std::string_view> values(cells.rows);
  for (size_t i = 0; i < cells.rows; ++i) {
    const std::string_view cell = cells.at(i);
    if (json::json_kind(cell) != JsonKind::null) values[i] = json::json_text(cell);
  }
  NumberColumn col(type, cells.rows);
  col.fill(CellColumn{values.data(), values.size(), 1}, 0, values.size());
  return col.finish();
}

// A column of dates (int32 days) or timestamps (int64 microseconds) of type, each
// string read as its field reads it; null a JSON null or an empty cell.
Column temporal_column(const CellColumn& cells, pushdown::TemporalType type) {
  const bool dates = type.kind == pushdown::TemporalKind::date;
  const size_t width = dates ? 4 : 8;
  auto owned = std::make_unique<Owned>();
  owned->data.assign(cells.rows * width + 1, 0);
  std::vector<uint8_t> nulls(cells.rows, 0);
  std::string scratch;
  for (size_t i = 0; i < cells.rows; ++i) {
    const std::string_view cell = cells.at(i);
    if (cell.empty() || json::json_kind(cell) == JsonKind::null) {
      nulls[i] = 1;
      continue;
    }
    const auto v = pushdown::temporal_value(type, json::json_value(cell, scratch));
    if (!v) throw BadCell(BadCell::Why::not_value, std::string(cell));
    char* at = owned->data.data() + i * width;
    if (dates) {
      const int32_t days = static_cast<int32_t>(*v);
      std::memcpy(at, &days, 4);
    } else {
      std::memcpy(at, &*v, 8);
    }
  }
  owned->buffers[1] = owned->data.data();
  const ValueType array = dates                                          ? ValueType::date32
                          : type.kind == pushdown::TemporalKind::timestamp ? ValueType::timestamp
                                                                           : ValueType::timestamp_tz;
  Column col;
  col.push_back(exported(arrow_format(array), nulls, std::move(owned), 2));
  return col;
}

// The kind of one part of a column, from its values other than null: text when none.
JsonColumnType kind_of(const CellColumn& cells) {
  bool booleans = false, strings = false, numbers = false, fractions = false, beyond_int64 = false,
       beyond_uint64 = false;
  for (size_t i = 0; i < cells.rows; ++i) {
    const std::string_view cell = cells.at(i);
    switch (json::json_kind(cell)) {
      case JsonKind::null:
        continue;
      case JsonKind::boolean:
        booleans = true;
        break;
      case JsonKind::string:
        strings = true;
        break;
      case JsonKind::integer: {
        numbers = true;
        const auto n = pushdown::parse_int_cell(json::json_text(cell));
        if (!n) return JsonColumnType::json;
        if (n->kind != pushdown::Num::Kind::small || n->i < INT64_MIN || n->i > UINT64_MAX) {
          beyond_uint64 = true;
        } else if (n->i > INT64_MAX) {
          beyond_int64 = true;
        }
        break;
      }
      case JsonKind::number:
        numbers = true;
        if (!pushdown::parse_float(json::json_text(cell))) return JsonColumnType::json;
        fractions = true;
        break;
      case JsonKind::other:
        return JsonColumnType::json;
    }
    if (booleans + strings + numbers > 1) return JsonColumnType::json;
  }
  if (booleans) return JsonColumnType::boolean;
  if (numbers) {
    if (fractions || beyond_uint64) return JsonColumnType::float64;
    return beyond_int64 ? JsonColumnType::digits : JsonColumnType::int64;
  }
  return JsonColumnType::text;
}

}  // namespace

JsonType json_column_type(const CellColumn& cells) {
  JsonTyping typing;
  typing.add(cells);
  return typing.type();
}

void JsonTyping::add(const CellColumn& cells) {
  bool held = false;
  for (size_t i = 0; i < cells.rows && !held; ++i) held = json::json_kind(cells.at(i)) != JsonKind::null;
  if (!held) return;  // a part of nulls alone says nothing of the type
  const JsonColumnType t = kind_of(cells);
  if (!any_ || t == type_) {
    type_ = t;
  } else {
    // The kinds of both parts together: numbers widen (int64, then the digits past 64
    // bits, then float64); any other pair of kinds mixes kinds.
    auto rank = [](JsonColumnType k) {
      return k == JsonColumnType::int64 ? 1 : k == JsonColumnType::digits ? 2 : k == JsonColumnType::float64 ? 3 : 0;
    };
    type_ = rank(t) && rank(type_) ? (rank(t) > rank(type_) ? t : type_) : JsonColumnType::json;
  }
  any_ = true;
  if (type_ != JsonColumnType::text || !moments_.possible()) return;
  std::string scratch;
  for (size_t i = 0; i < cells.rows && moments_.possible(); ++i)
    if (json::json_kind(cells.at(i)) == JsonKind::string) moments_.add(json::json_value(cells.at(i), scratch));
}

JsonType JsonTyping::type() const {
  if (!any_) return JsonType{JsonColumnType::text, {}};
  if (type_ == JsonColumnType::text)
    if (const auto moments = moments_.type()) return JsonType{JsonColumnType::temporal, *moments};
  return JsonType{type_, {}};
}

ValueType json_array_type(const JsonType& t) {
  if (t.kind == JsonColumnType::temporal) {
    switch (t.moments.kind) {
      case pushdown::TemporalKind::date:
        return ValueType::date32;
      case pushdown::TemporalKind::timestamp:
        return ValueType::timestamp;
      case pushdown::TemporalKind::timestamp_tz:
        return ValueType::timestamp_tz;
      case pushdown::TemporalKind::time:  // NDJSON strings are never typed TIME
        return ValueType::time64;
      case pushdown::TemporalKind::uuid:  // given as their text, as the engine gives UUIDs
        return ValueType::utf8;
    }
  }
  switch (t.kind) {
    case JsonColumnType::boolean:
      return ValueType::boolean;
    case JsonColumnType::int64:
      return ValueType::int64;
    case JsonColumnType::float64:
      return ValueType::float64;
    default:
      break;
  }
  return ValueType::utf8;
}

Column build_json_column(const CellColumn& cells, const JsonType& type, uint64_t max_chunk) {
  switch (type.kind) {
    case JsonColumnType::boolean:
      return boolean_column(cells);
    case JsonColumnType::int64:
      return number_column(cells, ValueType::int64);
    case JsonColumnType::float64:
      return number_column(cells, ValueType::float64);
    case JsonColumnType::digits:
    case JsonColumnType::json:
      return text_column(cells, false, max_chunk);
    case JsonColumnType::temporal:
      // UUIDs leave as the engine gives them, their text in lower case.
      if (type.moments.kind == pushdown::TemporalKind::uuid) return text_column(cells, true, max_chunk, true);
      return temporal_column(cells, type.moments);
    case JsonColumnType::text:
      break;
  }
  return text_column(cells, true, max_chunk);
}

}  // namespace qz7::arrow_export

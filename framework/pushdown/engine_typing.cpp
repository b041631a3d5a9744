/*
 * Finds the type of a column of CSV cells and checks values against a type already chosen. Cells
 * are added one after another and each can only rule types out or widen the integer; type() then
 * turns the remaining flags into a type, so a column may arrive in several parts. What was found
 * can also be written as a short record for a list of columns and parsed back, where a record that
 * does not match in full is refused as a whole.
 */
#include "framework/pushdown/engine_typing.h"

#include "framework/pushdown/engine_types.h"
#include "framework/pushdown/numbers.h"
#include "framework/support/varint.h"
#include "framework/pushdown/csv_values.h"

namespace qz7::arrow_export {

// Both ends of the signed 64-bit range count as fitting; a cell that does not parse as an integer
// does not fit.
bool fits_int64(std::string_view cell) {
  const auto n = pushdown::parse_int_cell(cell);
  return n && n->kind == pushdown::Num::Kind::small && n->i >= INT64_MIN && n->i <= INT64_MAX;
}

ValueType engine_type(const CellColumn& cells, bool values) {
  EngineTyping typing(values);
  typing.add(cells);
  return typing.type();
}

void EngineTyping::add(const CellColumn& cells) {
  for (size_t i = 0; i < cells.rows; ++i) {
    const std::string_view cell = cells.at(i);
    // The line of the cell's row, after a header.
    const uint64_t line = ++rows_;
    if (cell.empty()) continue;
    // With values_ the cells come with their quotes already removed; otherwise they are removed
    // here. The later comparisons of v.size() with cell.size() tell whether a cell was quoted.
    const std::string_view v = values_ ? cell : pushdown::unquote(cell);
    any_ = true;
    if (moments_.possible()) moments_.add(v, line);
    if (truths_) truths_ = pushdown::engine_boolean(v).has_value();
    if (bare_) bare_ = v.size() == cell.size() && (pushdown::engine_types(v) & pushdown::E_INT);
    if (numbers_) {
      const uint8_t t = pushdown::engine_types(v);
      // The E_DOUBLE bit is set for integers too, so this branch takes every number.
      if (t & pushdown::E_DOUBLE) {
        // A number never reads as a boolean, a date or a timestamp.
        booleans_ = false;
        // A quoted integer reads as a number only (int64 takes the bare text).
        if (!integers_) continue;
        // A fraction, an exponent or quotes turn the column to float64 for good; the other numbers
        // need no range check after that.
        if (v.size() != cell.size() || !(t & pushdown::E_INT)) {
          integers_ = false;
        } else if (!fits_int64(cell)) {
          // Past 64 bits the engine keeps the digits (HUGEINT, or a wider integer past 38).
          huge_ = true;
          beyond_ = beyond_ || !csv_huge_integer(cell);
        }
        continue;
      }
      // One value that is no number ends the numeric types for the whole column. The value itself
      // still goes on to the boolean test below, and if a number came earlier booleans_ is already
      // false, so 1 followed by true is neither.
      numbers_ = false;
    }
    booleans_ = booleans_ && csv_boolean(v).has_value();
  }
}

ValueType EngineTyping::type() const {
  // Nothing has cleared numbers_ in a column of empty cells only, which would come out as a
  // numeric type without this test.
  if (!any_) return ValueType::utf8;
  if (numbers_) {
    // Comes before the test of beyond_, so a 40-digit integer beside 1.5 gives float64, while
    // among integers alone it gives text.
    if (!integers_) return ValueType::float64;
    if (beyond_) return ValueType::utf8;
    return huge_ ? ValueType::decimal128 : ValueType::int64;
  }
  // Every value one kind other than numbers.
  if (booleans_) return ValueType::boolean;
  const auto moments = moments_.type();
  if (!moments) return ValueType::utf8;
  switch (moments->kind) {
    case pushdown::TemporalKind::date:
      return {ValueType::date32, *moments};
    case pushdown::TemporalKind::timestamp:
      return {ValueType::timestamp, *moments};
    case pushdown::TemporalKind::timestamp_tz:
      return {ValueType::timestamp_tz, *moments};
    // Leaves the switch for the return after it.
    case pushdown::TemporalKind::time:
      break;
    case pushdown::TemporalKind::uuid:  // a CSV column of UUIDs is text, as the engine reads it
      return ValueType::utf8;
  }
  return {ValueType::time64, *moments};
}

bool fits_type(const ValueType& t, std::string_view value) {
  // Every value of a column EngineTyping typed t reads so (build_column converts them).
  if (t == ValueType::utf8) return true;
  const uint8_t kinds = pushdown::engine_types(value);
  const bool number = (kinds & pushdown::E_DOUBLE) != 0, integer = number && (kinds & pushdown::E_INT);
  switch (t.kind) {
    case ValueType::int64:
      return integer && fits_int64(value);
    case ValueType::decimal128:
      // csv_huge_integer refuses what fits in 64 bits, so both tests are needed: a decimal column
      // may hold 5 next to 9223372036854775808.
      return integer && (fits_int64(value) || csv_huge_integer(value).has_value());
    case ValueType::float64:
      return number;
    case ValueType::boolean:
      return csv_boolean(value).has_value();
    default:
      // The remaining kinds are read in the one form the type carries; without moments no value
      // fits.
      return t.moments && pushdown::temporal_value(*t.moments, value).has_value();
  }
}

// Gives the first cell that does not read as t, as a view from cells, or nullopt when all fit.
// Empty cells are missing values and fit any type.
std::optional<std::string_view> unfit_cell(const CellColumn& cells, const ValueType& t) {
  if (t == ValueType::utf8) return std::nullopt;
  for (size_t i = 0; i < cells.rows; ++i) {
    const std::string_view v = cells.at(i);
    if (!v.empty() && !fits_type(t, v)) return v;
  }
  return std::nullopt;
}

RecordedColumn recorded_column(const EngineTyping& typing) {
  RecordedColumn c;
  c.type = typing.type();
  c.bare_integers = typing.bare_integers();
  c.truths = typing.truths();
  c.moments = typing.moments();
  return c;
}

namespace {

constexpr std::string_view kTag = "types";
constexpr uint8_t kBare = 0x01, kTruths = 0x02, kMoments = 0x04;

bool temporal(ValueType::Kind k) {
  return k == ValueType::date32 || k == ValueType::timestamp || k == ValueType::timestamp_tz || k == ValueType::time64;
}

// The kind of moments a type of kind k holds.
pushdown::TemporalKind moment_kind(ValueType::Kind k) {
  switch (k) {
    case ValueType::date32:
      return pushdown::TemporalKind::date;
    case ValueType::timestamp:
      return pushdown::TemporalKind::timestamp;
    case ValueType::timestamp_tz:
      return pushdown::TemporalKind::timestamp_tz;
    // Called only for kinds that temporal() accepts, so what is left here is time64.
    default:
      return pushdown::TemporalKind::time;
  }
}

}  // namespace

// Layout: the tag, the number of columns as a varint, then two bytes per column (kind and flags),
// followed by two more (kind and format of the moments) when kMoments is set. The enum values
// themselves are stored, so renumbering them would change the meaning of records already written.
std::string write_recorded_columns(const std::vector<RecordedColumn>& columns) {
  std::string out(kTag);
  put_varint(out, columns.size());
  for (const RecordedColumn& c : columns) {
    out.push_back(static_cast<char>(c.type.kind));
    out.push_back(static_cast<char>((c.bare_integers ? kBare : 0) | (c.truths ? kTruths : 0) |
                                    (c.moments ? kMoments : 0)));
    if (c.moments) {
      out.push_back(static_cast<char>(c.moments->kind));
      out.push_back(static_cast<char>(c.moments->format));
    }
  }
  return out;
}

std::optional<std::vector<RecordedColumn>> parse_recorded_columns(std::string_view record, size_t ncols) {
  if (record.substr(0, kTag.size()) != kTag) return std::nullopt;
  size_t p = kTag.size();
  uint64_t n = 0;
  try {
    n = read_varint(record, p);
  } catch (const std::exception&) {
    // A count that cannot be read makes the record unusable, not the call fail.
    return std::nullopt;
  }
  // Checked before the vector is sized, so the count read from the record cannot ask for more
  // entries than the record has bytes.
  if (n != ncols || n > record.size()) return std::nullopt;
  std::vector<RecordedColumn> out(static_cast<size_t>(n));
  for (RecordedColumn& c : out) {
    if (record.size() - p < 2) return std::nullopt;
    const uint8_t kind = static_cast<uint8_t>(record[p]), flags = static_cast<uint8_t>(record[p + 1]);
    p += 2;
    // time64 has to stay the last kind for this bound to hold; unknown flag bits are refused
    // rather than ignored.
    if (kind > ValueType::time64 || (flags & ~(kBare | kTruths | kMoments)) != 0) return std::nullopt;
    c.type = static_cast<ValueType::Kind>(kind);
    c.bare_integers = (flags & kBare) != 0;
    c.truths = (flags & kTruths) != 0;
    if (flags & kMoments) {
      if (record.size() - p < 2) return std::nullopt;
      const pushdown::TemporalType m{static_cast<pushdown::TemporalKind>(static_cast<uint8_t>(record[p])),
                                     static_cast<uint8_t>(record[p + 1])};
      p += 2;
      // The two bytes were cast unchecked, so the pair must be known before anything uses it.
      if (!pushdown::temporal_type_known(m)) return std::nullopt;
      c.moments = m;
    }
    // Moments may also be recorded for a column of another type; there they stay in c.moments and
    // the type carries none.
    if (temporal(c.type.kind)) {
      // A column of moments is of the form its moments are in.
      if (!c.moments || c.moments->kind != moment_kind(c.type.kind)) return std::nullopt;
      c.type.moments = c.moments;
    }
  }
  // Bytes left over mean the record is not of this layout.
  if (p != record.size()) return std::nullopt;
  return out;
}

}  // namespace qz7::arrow_export

#include "codecs/qcolumnar/group_plan.h"

#include <algorithm>
#include <bit>
#include <string>

#include "codecs/qcolumnar/encoder.h"

namespace qz7::qcolumnar {

size_t RowLengths::bucket_of(uint64_t length) {
  if (length < 8) return static_cast<size_t>(length);
  const int octave = std::bit_width(length) - 1;  // >= 3
  const uint64_t quarter = (length >> (octave - 2)) & 3;
  return 8 + static_cast<size_t>(octave - 3) * 4 + static_cast<size_t>(quarter);
}

uint64_t RowLengths::least_of(size_t bucket) {
  if (bucket < 8) return bucket;
  const int octave = static_cast<int>((bucket - 8) / 4) + 3;
  return (uint64_t{4} + (bucket - 8) % 4) << (octave - 2);
}

void RowLengths::add(uint64_t length, uint64_t lines) {
  Bucket& b = buckets_[bucket_of(length)];
  ++b.rows;
  b.bytes += length;
  b.lines += lines;
  b.longest = std::max(b.longest, length);
  ++rows_;
}

uint64_t RowLengths::median() const {
  uint64_t seen = 0;
  for (const Bucket& b : buckets_) {
    seen += b.rows;
    if (seen > rows_ / 2) return b.longest;
  }
  return 0;
}

uint64_t RowLengths::bound_at_least(uint64_t length) {
  const size_t b = bucket_of(length);
  if (least_of(b) == length) return length;
  return b + 1 < kBuckets ? least_of(b + 1) : UINT64_MAX;
}

uint64_t RowLengths::bound_at_most(uint64_t length) { return least_of(bucket_of(length)); }

RowLengths::Tail RowLengths::from(uint64_t from) const {
  Tail t;
  for (const Bucket& b : buckets_) {
    if (b.rows == 0) continue;
    if (b.longest < from) {
      t.longest_before = std::max(t.longest_before, b.longest);
    } else {
      t.rows += b.rows;
      t.bytes += b.bytes;
      t.lines += b.lines;
    }
  }
  return t;
}

GroupPlan plan_groups(const RowLengths& rows, uint64_t held_row, uint64_t longest_unit, uint64_t row_group,
                      uint64_t group_bytes) {
  const auto per_group = [&](uint64_t longest) { return std::clamp<uint64_t>(group_bytes / (longest + 1), 1, row_group); };
  const auto refuse = [&](uint64_t longest) {
    throw HeldPastLimit("a line of " + std::to_string(longest) + " bytes does not fit the room for a row group (" +
                        std::to_string(group_bytes) + " bytes)");
  };
  if (held_row >= group_bytes) refuse(held_row);
  const bool units_fit = longest_unit < group_bytes;
  const uint64_t few = std::max<uint64_t>(1, rows.rows() / LONG_ROWS_SHARE);
  // Rows too long for a group of their own are kept whole (those of their bucket with
  // them); rows far longer than the median one join them while they are few. A bucket's
  // rows all go one way: cuts are the least lengths of buckets, whose counts are exact.
  const uint64_t too_long = units_fit ? UINT64_MAX : RowLengths::bound_at_most(group_bytes);
  const uint64_t median = rows.median();
  const uint64_t far = median < UINT64_MAX / LONG_ROW_FACTOR - 1
                           ? RowLengths::bound_at_least(LONG_ROW_FACTOR * (median + 1))
                           : UINT64_MAX;
  uint64_t cut = std::min(far, too_long);
  if (rows.from(cut).rows > few) cut = too_long;
  const RowLengths::Tail tail = rows.from(cut);
  if (tail.rows > few) refuse(longest_unit);
  const uint64_t by_rows = per_group(std::max(held_row, tail.longest_before));
  if (units_fit) {
    const uint64_t by_units = per_group(longest_unit);
    if (by_rows <= by_units) return {.row_group = by_units};
  }
  if (tail.rows == 0) return {.row_group = by_rows};
  return {.row_group = by_rows, .whole_from = cut, .whole_rows = tail.rows, .whole_bytes = tail.bytes,
          .whole_lines = tail.lines};
}

}  // namespace qz7::qcolumnar

// How the bounded encode of a table cuts its rows into row groups. The layout gives
// every group but the last the same number of rows, and a group may hold at most the
// room the budget gives it (EncodeOptions::group_bytes) of cells: the rows per group are
// that room divided by the longest row a group may hold, its bytes and a separator. So
// that one long row does not set the groups of the whole table, the rows per group come
// from its ordinary rows, and the few rows far longer than those are kept whole as
// lines (as a record over MAX_RECORD_BYTES is), which every reader answers as rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qz7::qcolumnar {

// A table's rows by length, in buckets a quarter of an octave wide (lengths below 8
// each a bucket of its own): enough to tell the length of an ordinary row, and exactly
// how many rows, of how many bytes and lines, are at least the least length of a bucket.
class RowLengths {
 public:
  // Adds a row of length bytes that takes lines lines.
  void add(uint64_t length, uint64_t lines);

  uint64_t rows() const { return rows_; }
  // The longest row of the bucket that holds the median row; 0 without rows.
  uint64_t median() const;

  // The least length of the first bucket whose rows are all at least length bytes long
  // (UINT64_MAX when there is none), and that of the bucket holding length.
  static uint64_t bound_at_least(uint64_t length);
  static uint64_t bound_at_most(uint64_t length);

  // The rows at least from bytes long. REQUIRES: from is the least length of a bucket
  // (bound_at_least, bound_at_most) or UINT64_MAX.
  struct Tail {
    uint64_t rows = 0, bytes = 0, lines = 0;
    uint64_t longest_before = 0;  // the longest row shorter than from
  };
  Tail from(uint64_t from) const;

 private:
  static constexpr size_t kBuckets = 252;
  static size_t bucket_of(uint64_t length);
  static uint64_t least_of(size_t bucket);
  struct Bucket {
    uint64_t rows = 0, bytes = 0, lines = 0, longest = 0;
  };
  std::array<Bucket, kBuckets> buckets_{};
  uint64_t rows_ = 0;
};

// A row at least this many times as long as the median row (and a byte) is far longer
// than the table's ordinary rows.
constexpr uint64_t LONG_ROW_FACTOR = 8;
// Rows are kept whole as lines only while they are few: one in this many rows, or one.
constexpr uint64_t LONG_ROWS_SHARE = 256;

// Rows per group, and the rows kept whole as lines instead of in a group: every row that
// may be kept whole at least whole_from bytes long (UINT64_MAX: none), whole_rows of them
// holding whole_bytes bytes in whole_lines lines.
struct GroupPlan {
  uint64_t row_group = 0;
  uint64_t whole_from = UINT64_MAX;
  uint64_t whole_rows = 0, whole_bytes = 0, whole_lines = 0;
};

// The plan of a table whose rows that may be kept whole have the lengths rows holds (a
// record of several lines counting its line breaks); whose longest row that may not (the
// first unit, which is the header row when there is one, and the lines the readers take
// as they come) takes held_row bytes (0 without one); and whose longest line or record of
// several lines, row or not, takes longest_unit bytes. row_group is the most rows a group
// holds, group_bytes its room (REQUIRES: both >= 1).
//
// The rows per group stay those the longest unit gives (so a table whose longest line or
// record is an ordinary row keeps its archive) unless the rows alone give more. Then the
// rows far longer than an ordinary one (LONG_ROW_FACTOR times the median) and those too
// long for a group of their own are kept whole while they are few (LONG_ROWS_SHARE), and
// the other rows set the groups; lines that are no row never set them. Neither what is
// far longer nor what is few depends on the room, so that more room never gives fewer
// rows a group. The caller checks the lines kept whole against their share of the
// budget. Throws HeldPastLimit ("a line of N bytes does not fit the room for a row group
// (G bytes)") when a row that may not be kept whole, or more rows than are few, are too
// long for a group.
GroupPlan plan_groups(const RowLengths& rows, uint64_t held_row, uint64_t longest_unit, uint64_t row_group,
                      uint64_t group_bytes);

}  // namespace qz7::qcolumnar

// How the bounded encode of a table cuts its rows into row groups. The layout gives
// every group but the last the same number of rows, and a group may hold at most the
// room the budget gives it (EncodeOptions::group_bytes) of cells, each row its bytes and
// a separator. A table whose rows are all ordinary (none far longer than its median
// row, the first record included) takes the rows that the room holds of its longest
// row, as it always has. Otherwise the rows per group come from its ordinary rows,
// whatever the share of the others: rows far longer than those are kept whole as lines
// (which every reader answers as rows), the longest first, as far as groups of about the
// ordinary size need it and the room the budget leaves such lines holds them; the rest,
// the first record among them, stay in groups sized by what each group of the table
// actually holds, measured over the rows in order. So a long header, one long record or
// many long rows cost what they hold, never the size of every group.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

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
  // (bound_at_least, bound_at_most, Bucket::least) or UINT64_MAX.
  struct Tail {
    uint64_t rows = 0, bytes = 0, lines = 0;
    uint64_t longest_before = 0;  // the longest row shorter than from
  };
  Tail from(uint64_t from) const;

  // The rows of one bucket: all rows from least bytes long up to the next bucket's least.
  struct Bucket {
    uint64_t least = 0;
    uint64_t rows = 0, bytes = 0, lines = 0, longest = 0;
    uint64_t most_lines = 0;  // the most lines one row of it takes
  };
  // The buckets that hold rows at least from bytes long, longest first.
  std::vector<Bucket> longest_first(uint64_t from) const;

 private:
  static constexpr size_t kBuckets = 252;
  static size_t bucket_of(uint64_t length);
  static uint64_t least_of(size_t bucket);
  std::array<Bucket, kBuckets> buckets_{};
  uint64_t rows_ = 0;
};

// A row at least this many times as long as the median row (and a byte) is far longer
// than the table's ordinary rows.
constexpr uint64_t LONG_ROW_FACTOR = 8;

// Which rows that may be kept whole are: every row at least from bytes long, and
// part_rows of the part_of rows at least part_from and less than from bytes long (one
// bucket), spread evenly over them in the order of the file, so that those left in
// groups are spread too. Stateful: ask take() of every row that may be kept whole, in
// order, once.
class WholeRows {
 public:
  WholeRows() = default;
  WholeRows(uint64_t from, uint64_t part_from, uint64_t part_rows, uint64_t part_of)
      : from_(from), part_from_(part_from), part_rows_(part_rows), part_of_(part_of) {}
  bool take(uint64_t length) {
    if (length >= from_) return true;
    if (length < part_from_ || part_of_ == 0) return false;
    // The i-th row of the bucket is taken where i * part_rows / part_of steps up.
    const unsigned __int128 i = seen_++;
    return (i + 1) * part_rows_ / part_of_ > i * part_rows_ / part_of_;
  }
  uint64_t from() const { return from_; }

 private:
  uint64_t from_ = UINT64_MAX, part_from_ = UINT64_MAX, part_rows_ = 0, part_of_ = 0, seen_ = 0;
};

// Rows per group, and the rows kept whole as lines instead of in a group: whole_rows
// rows (exactly), holding at most whole_bytes bytes in at most whole_lines lines.
struct GroupPlan {
  uint64_t row_group = 0;
  WholeRows whole;
  uint64_t whole_rows = 0, whole_bytes = 0, whole_lines = 0;
};

// The most rows per group, among a ladder from most down to least (each rung about an
// eighth below the one before), with which every group of the rows given in order holds
// at most room bytes, each row its length and a separator. REQUIRES: 1 <= least <= most,
// and least rows of the longest row given fit room (the least rung always fits).
class GroupSums {
 public:
  GroupSums(uint64_t most, uint64_t least, uint64_t room);
  // The next row that a group holds.
  void add(uint64_t length);
  uint64_t best() const;

 private:
  struct Rung {
    uint64_t rows, in_group = 0, bytes = 0;
  };
  std::vector<Rung> rungs_;  // the rungs that still fit, most rows first
  uint64_t room_;
};

// What a table's row lengths decide of its row groups before its rows are read again:
// one or two sets of rows kept whole, each with the rows per group it gives or, when far
// longer rows stay in its groups, the bounds of those to measure (GroupSums over the
// rows its groups hold, in order).
struct GroupOutline {
  struct Choice {
    GroupPlan plan;                // row_group 0 until known
    uint64_t most = 0, least = 0;  // the rows per group to measure when not known
  };
  std::vector<Choice> choices;  // the first keeps the fewest rows whole
};

// The outline of a table whose rows that may be kept whole have the lengths rows holds
// (a record of several lines counting its line breaks); whose longest row that may not
// (the first unit, which is the header row when there is one, and the lines the readers
// take as they come) takes held_row bytes (0 without one); and whose longest line or
// record of several lines, row or not, takes longest_unit bytes. row_group is the most
// rows a group holds, group_bytes its room (REQUIRES: both >= 1), whole_room what the
// rows kept whole may take, their bytes and their lines (the room for lines kept whole
// less what the lines that are no rows and the row modes take).
//
// A table without far longer rows (LONG_ROW_FACTOR times the median) takes the rows per
// group its longest row gives, so that its archive keeps its bytes. Otherwise the two
// choices keep the far longer rows whole, longest first: as few as the lengths say
// groups of three quarters of the ordinary rows' size need, and as many as whole_room
// holds; rows too long for a group of their own are always kept whole. Throws
// HeldPastLimit, naming the rows and what to change, when a row that may not be kept
// whole does not fit a group, or the rows too long for a group do not fit whole_room.
GroupOutline outline_groups(const RowLengths& rows, uint64_t held_row, uint64_t longest_unit, uint64_t row_group,
                            uint64_t group_bytes, uint64_t whole_room);

// The plan among the outline's choices, given the rows per group measured for each
// choice that has none known (measured[i] for choices[i]; ignored where known): the
// first unless the second gives groups half as large again.
GroupPlan choose_groups(const GroupOutline& outline, const std::vector<uint64_t>& measured);

}  // namespace qz7::qcolumnar

#include "codecs/qcolumnar/group_plan.h"

#include <algorithm>
#include <bit>
#include <string>

#include "codecs/qcolumnar/encoder.h"

namespace qz7::qcolumnar {

namespace {

// Rows are kept whole only as far as the lengths say groups of this share of the
// ordinary rows' size need.
constexpr uint64_t ENOUGH_NUM = 3, ENOUGH_DEN = 4;
// Each rung of GroupSums an eighth (and at least a row) below the one above it.
constexpr uint64_t RUNG_STEP = 8;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

}  // namespace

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
  b.most_lines = std::max(b.most_lines, lines);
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

std::vector<RowLengths::Bucket> RowLengths::longest_first(uint64_t from) const {
  std::vector<Bucket> out;
  for (size_t i = kBuckets; i-- > 0;) {
    if (buckets_[i].rows == 0 || least_of(i) < from) continue;
    out.push_back(buckets_[i]);
    out.back().least = least_of(i);
  }
  return out;
}

GroupSums::GroupSums(uint64_t most, uint64_t least, uint64_t room) : room_(room) {
  for (uint64_t rows = most;;) {
    rungs_.push_back({.rows = rows});
    if (rows <= least) break;
    rows = std::max(least, rows - std::max<uint64_t>(1, rows / RUNG_STEP));
  }
}

void GroupSums::add(uint64_t length) {
  const uint64_t cost = saturating_add(length, 1);
  // A rung whose group passes the room is dropped; the last (least rows) never does.
  size_t kept = 0;
  for (size_t i = 0; i < rungs_.size(); ++i) {
    Rung r = rungs_[i];
    r.bytes = saturating_add(r.bytes, cost);
    if (r.bytes > room_ && i + 1 < rungs_.size()) continue;
    if (++r.in_group == r.rows) r.in_group = r.bytes = 0;
    rungs_[kept++] = r;
  }
  rungs_.resize(kept);
}

uint64_t GroupSums::best() const { return rungs_.front().rows; }

GroupOutline outline_groups(const RowLengths& rows, uint64_t held_row, uint64_t longest_unit, uint64_t row_group,
                            uint64_t group_bytes, uint64_t whole_room) {
  const auto per_group = [&](uint64_t longest) {
    return std::clamp<uint64_t>(group_bytes / saturating_add(longest, 1), 1, row_group);
  };
  if (held_row >= group_bytes)
    throw HeldPastLimit("qcolumnar: the table's first record (or a line of a quoted field left open at its end) "
                        "takes " + std::to_string(held_row) + " bytes and does not fit the room for a row group (" +
                        std::to_string(group_bytes) +
                        " bytes), and it cannot be kept whole as lines; set a larger --memory-budget");
  // Rows too long for a group of their own are kept whole, those of their bucket with
  // them: a bucket's rows all go one way, but for one bucket whose first rows may.
  const uint64_t too_long = longest_unit < group_bytes ? UINT64_MAX : RowLengths::bound_at_most(group_bytes);
  const RowLengths::Tail must = rows.from(too_long);
  if (saturating_add(must.bytes, must.lines) > whole_room)
    throw HeldPastLimit("qcolumnar: " + std::to_string(must.rows) + (must.rows == 1 ? " row" : " rows") +
                        " of the table, too long for the room of a row group (" + std::to_string(group_bytes) +
                        " bytes), would take " + std::to_string(saturating_add(must.bytes, must.lines)) +
                        " bytes kept whole as lines, more than the " + std::to_string(whole_room) +
                        " bytes the budget leaves them; set a larger --memory-budget");
  const uint64_t median = rows.median();
  const uint64_t far = median < UINT64_MAX / LONG_ROW_FACTOR - 1
                           ? RowLengths::bound_at_least(LONG_ROW_FACTOR * (median + 1))
                           : UINT64_MAX;
  const uint64_t from = std::min(far, too_long);
  const RowLengths::Tail longer = rows.from(from);
  const bool held_far = held_row >= from;
  const uint64_t ordinary = per_group(std::max(held_far ? 0 : held_row, longer.longest_before));
  GroupOutline outline;
  if (longer.rows == 0 && !held_far) {
    GroupOutline::Choice c;
    c.plan.row_group = ordinary;
    outline.choices.push_back(c);
    return outline;
  }

  // A set of rows kept whole is the buckets longs[0, j) and k rows of longs[j] (k < its
  // rows), longest first; before[j] counts what longs[0, j) hold.
  const std::vector<RowLengths::Bucket> longs = rows.longest_first(from);
  struct Held {
    uint64_t rows = 0, bytes = 0, lines = 0;
  };
  std::vector<Held> before(longs.size() + 1);
  for (size_t j = 0; j < longs.size(); ++j)
    before[j + 1] = {before[j].rows + longs[j].rows, before[j].bytes + longs[j].bytes,
                     before[j].lines + longs[j].lines};
  struct Prefix {
    size_t j = 0;
    uint64_t k = 0;
    bool operator==(const Prefix&) const = default;
  };
  const auto longest_grouped = [&](Prefix p) {
    return std::max(held_row, p.j < longs.size() ? longs[p.j].longest : longer.longest_before);
  };
  // What the groups of a set would hold by the lengths alone: the mean row they keep for
  // every row (a bucket's mean for the rows of it kept whole), and their longest once.
  const RowLengths::Tail all = rows.from(0);
  const auto estimate = [&](Prefix p) {
    const uint64_t part_bytes = p.k ? longs[p.j].bytes / longs[p.j].rows * p.k : 0;
    const uint64_t n = all.rows - before[p.j].rows - p.k;
    if (n == 0) return row_group;
    const uint64_t mean = std::max<uint64_t>(1, (all.bytes - before[p.j].bytes - part_bytes + n) / n);
    const uint64_t longest = saturating_add(longest_grouped(p), 1);
    return longest >= group_bytes ? uint64_t{1} : std::clamp<uint64_t>((group_bytes - longest) / mean, 1, row_group);
  };
  const auto enough = [&](Prefix p) { return estimate(p) * ENOUGH_DEN >= ordinary * ENOUGH_NUM; };

  // The most rows kept whole that whole_room holds, the rows too long for a group first.
  Prefix most;
  while (most.j < longs.size() && longs[most.j].least >= too_long) ++most.j;
  while (most.j < longs.size()) {
    const uint64_t spent = saturating_add(before[most.j].bytes, before[most.j].lines);
    if (saturating_add(before[most.j + 1].bytes, before[most.j + 1].lines) <= whole_room) {
      ++most.j;
      continue;
    }
    const uint64_t each = saturating_add(longs[most.j].longest, longs[most.j].most_lines);
    most.k = std::min((whole_room - spent) / each, longs[most.j].rows - 1);
    break;
  }
  // The fewest that the lengths say are enough, or the most.
  Prefix fewest = most;
  size_t j = 0;
  while (j < longs.size() && longs[j].least >= too_long) ++j;
  for (; j <= most.j; ++j) {
    if (j == longs.size()) {
      if (enough({j, 0})) fewest = {j, 0};
      break;
    }
    // Within a bucket the estimate only grows with the rows kept whole.
    const uint64_t top = j == most.j ? most.k : longs[j].rows - 1;
    if (!enough({j, top})) continue;
    uint64_t lo = 0, hi = top;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (enough({j, mid})) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    fewest = {j, lo};
    break;
  }

  std::vector<Prefix> choices{fewest};
  if (!(most == fewest)) choices.push_back(most);
  for (const Prefix p : choices) {
    GroupOutline::Choice c;
    c.plan.whole = WholeRows(p.j ? longs[p.j - 1].least : UINT64_MAX, p.k ? longs[p.j].least : UINT64_MAX, p.k,
                             p.k ? longs[p.j].rows : 0);
    c.plan.whole_rows = before[p.j].rows + p.k;
    c.plan.whole_bytes = saturating_add(before[p.j].bytes, p.k ? saturating_mul(p.k, longs[p.j].longest) : 0);
    c.plan.whole_lines = saturating_add(before[p.j].lines, p.k ? saturating_mul(p.k, longs[p.j].most_lines) : 0);
    const uint64_t longest = longest_grouped(p);
    const uint64_t least = per_group(longest);
    if (longest < from || least >= ordinary) {
      c.plan.row_group = std::max(least, ordinary);  // no far longer row left in a group
    } else {
      c.most = ordinary;
      c.least = least;
    }
    outline.choices.push_back(c);
  }
  return outline;
}

GroupPlan choose_groups(const GroupOutline& outline, const std::vector<uint64_t>& measured) {
  const auto rows_per_group = [&](size_t i) {
    return outline.choices[i].plan.row_group ? outline.choices[i].plan.row_group : measured.at(i);
  };
  // More rows kept whole pay only for groups half as large again.
  const size_t pick = outline.choices.size() > 1 && rows_per_group(1) * 2 > rows_per_group(0) * 3 ? 1 : 0;
  GroupPlan plan = outline.choices[pick].plan;
  plan.row_group = rows_per_group(pick);
  return plan;
}

}  // namespace qz7::qcolumnar

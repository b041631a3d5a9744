#include "codecs/qcolumnar/query.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/qcolumnar/block_codec.h"
#include "codecs/qcolumnar/bloom.h"
#include "codecs/qcolumnar/cells.h"
#include "codecs/qcolumnar/worker_pool.h"
#include "codecs/json_common/json_values.h"
#include "framework/support/errors.h"
#include "framework/support/format.h"
#include "framework/support/memory_budget.h"

namespace qz7::qcolumnar {
namespace {

// The share of the memory budget the decoded blocks of one batch of a filtered scan take.
constexpr uint64_t kBatchShare = 4;

[[noreturn]] void outside(const char* what, int64_t col, size_t ncols) {
  throw IndexError(std::string("qcolumnar: ") + what + " column " + std::to_string(col) + " is outside 0.." +
                   (ncols ? std::to_string(ncols - 1) : std::string("-1")) + " (the table has " +
                   std::to_string(ncols) + " columns)");
}

// What a zone map says of the values of its block (blanks aside), in the engine's
// order of numbers (pushdown::compare). Integer zones bound their values exactly. A
// decimal zone holds its extremes as their nearest doubles, and a cell's exact value (an
// integer past 2^53) may lie up to half a step beyond: one step wider covers it, since
// rounding to the nearest double never changes the order of two values; and it never
// bounds NaN cells (its extremes pass over a NaN, and a first cell that is NaN leaves
// them NaN), so a decimal block may hold NaN cells wherever its extremes lie, and a zone
// whose extremes are NaN bounds none of its numbers. An inverted decimal zone (+inf,
// -inf: the group of a header row alone) holds no value.
struct ZoneValues {
  bool empty = false;    // no value at all
  bool bounded = true;   // the numbers lie within [lo, hi]
  bool maybe_nan = false;  // NaN cells may be there too
  Num lo, hi;
};

ZoneValues zone_values(const IndexEntry& e) {
  ZoneValues z;
  if (e.zone == Zone::integer) {
    z.lo = Num::of_int(e.imin);
    z.hi = Num::of_int(e.imax);
    return z;
  }
  z.maybe_nan = true;
  if (std::isnan(e.dmin) || std::isnan(e.dmax)) {
    z.bounded = false;
  } else if (e.dmin > e.dmax) {
    z.empty = true;
  }
  z.lo = Num::of_real(std::nextafter(e.dmin, -HUGE_VAL));
  z.hi = Num::of_real(std::nextafter(e.dmax, HUGE_VAL));
  return z;
}

// Whether no value of zone z lies in [lo, hi] (the engine's order).
bool zone_misses(const ZoneValues& z, const Num& lo, const Num& hi) {
  if (z.empty) return true;
  return z.bounded && pushdown::zone_misses(z.lo, z.hi, z.maybe_nan, lo, hi);
}

// True when the zone map or bloom filter of block (g, m.column) proves no row passes m.
bool prunes(const Matcher& m, const IndexEntry& e, u128 g, const BloomFilters& filters, bool values) {
  if (m.kind == Matcher::Kind::eq_json || m.kind == Matcher::Kind::temporal || m.kind == Matcher::Kind::truth)
    return false;
  if (m.kind == Matcher::Kind::eq_text) {
    if (e.zone != Zone::none) {
      // A number column: a cell of that text reads as the number the text spells.
      std::optional<Num> v = parse_int_cell(m.text);
      if (!v) {
        if (const auto f = parse_float(m.text)) v = Num::of_real(*f);
      }
      if (!m.matchable) return true;
      if (!v) return false;
      return zone_misses(zone_values(e), *v, *v);
    }
    auto it = filters.find({g, static_cast<u128>(m.column)});
    if (it == filters.end()) return false;
    const auto& [bits_m, bits] = it->second;
    if (bloom_maybe(bits, bits_m, m.probe)) return false;
    // The filters of a table read by values hold the values. Otherwise a cell matches
    // the text or the text in double quotes: only when the filter rules out both is
    // the group empty.
    return values || !bloom_maybe(bits, bits_m, "\"" + m.probe + "\"");
  }
  if (e.zone == Zone::none) return false;
  if (m.kind == Matcher::Kind::range) return zone_misses(zone_values(e), m.lo, m.hi);
  // frange compares doubles, which a decimal zone holds exactly.
  ZoneValues z = zone_values(e);
  if (e.zone == Zone::decimal) {
    z.lo = Num::of_real(e.dmin);
    z.hi = Num::of_real(e.dmax);
  }
  return zone_misses(z, Num::of_real(m.flo), Num::of_real(m.fhi));
}

// The result's columns: the projection's, each one of the table's columns (IndexError
// otherwise), or every column in order.
std::vector<size_t> projection_columns(const std::optional<std::vector<int64_t>>& projection, size_t ncols) {
  std::vector<size_t> out;
  if (projection) {
    for (int64_t c : *projection) {
      if (c < 0 || static_cast<u128>(c) >= ncols) outside("projection", c, ncols);
      out.push_back(static_cast<size_t>(c));
    }
  } else {
    for (size_t c = 0; c < ncols; ++c) out.push_back(c);
  }
  return out;
}

// IndexError for a matcher whose column is not one of the table's.
void check_predicate_columns(const std::vector<Matcher>& matchers, size_t ncols) {
  for (const auto& m : matchers)
    if (m.column >= ncols) outside("predicate", static_cast<int64_t>(m.column), ncols);
}

// The columns a query reads: those projected and those a matcher tests, ascending,
// each once.
std::vector<size_t> needed_columns(const std::vector<size_t>& projection, const std::vector<Matcher>& matchers) {
  std::vector<size_t> need = projection;
  for (const auto& m : matchers) need.push_back(m.column);
  std::sort(need.begin(), need.end());
  need.erase(std::unique(need.begin(), need.end()), need.end());
  return need;
}

// The statistics known before any group is looked at.
void start_stats(ScanStats& st, const Meta& meta, const QueryRequest& req) {
  st.total_groups = meta.nrg;
  st.not_searched = req.not_searched;
  st.total_block_bytes = req.blocks ? req.blocks->size() : 0;
}

// The row groups, ascending, that no matcher proves empty by its zone map or bloom
// filter. REQUIRES: entries holds nrg x ncols entries, every matcher column < ncols.
std::vector<size_t> surviving_groups(size_t nrg, size_t ncols, const std::vector<IndexEntry>& entries,
                                     const BloomFilters& filters, const std::vector<Matcher>& matchers,
                                     bool values) {
  std::vector<size_t> surviving;
  for (size_t g = 0; g < nrg; ++g) {
    bool pruned = false;
    for (const auto& m : matchers) {
      if (prunes(m, entries[g * ncols + m.column], g, filters, values)) {
        pruned = true;
        break;
      }
    }
    if (!pruned) surviving.push_back(g);
  }
  return surviving;
}

// The blocks a query reads, one job each: job j is block (groups[j / columns.size()],
// columns[j % columns.size()]), so row-group-major and column-ascending.
struct BlockJobs {
  const std::vector<IndexEntry>& entries;
  const std::vector<size_t>& groups;   // the surviving row groups
  const std::vector<size_t>& columns;  // the needed columns
  size_t ncols;

  size_t size() const { return groups.size() * columns.size(); }
  const IndexEntry& entry(size_t j) const {
    return entries[groups[j / columns.size()] * ncols + columns[j % columns.size()]];
  }
};

// The statistics of what the scan reads: the groups it scans and skips, its blocks
// and their stored bytes.
void count_reads(ScanStats& st, const BlockJobs& jobs, u128 nrg) {
  st.groups_scanned = jobs.groups.size();
  st.groups_skipped = nrg - jobs.groups.size();
  st.blocks_read = jobs.size();
  for (size_t g : jobs.groups)
    for (size_t c : jobs.columns) st.bytes_read += jobs.entries[g * jobs.ncols + c].clen;
}

// One pool serves the decode and the row tests: min(workers, the larger of the two
// job counts) threads when both are at least two, else none.
std::unique_ptr<WorkerPool> shared_pool(int64_t workers, size_t nblocks, size_t ngroups) {
  const size_t threads = workers < 2 ? 1 : static_cast<size_t>(workers);
  const size_t busiest = nblocks > ngroups ? nblocks : ngroups;
  if (threads >= 2 && busiest >= 2) return std::make_unique<WorkerPool>(threads < busiest ? threads : busiest);
  return nullptr;
}

// The decoded payload of every job, in job order. With fetch, the blocks are fetched in
// job order on the calling thread (ValueError for a fetched block of another length
// than its entry's) and decoded on pool when not null (each in turn after its fetch
// without one); else blocks come from `blocks` and decode on pool (when not null).
std::vector<std::string> decode_blocks(const BlockJobs& jobs, std::optional<std::string_view> blocks, u128 base,
                                       const BlockFetch* fetch, uint64_t max_block_out, WorkerPool* pool) {
  const size_t njobs = jobs.size();
  std::vector<std::string> payloads(njobs);
  if (fetch) {
    auto fetched = [&](size_t j) {
      const IndexEntry& e = jobs.entry(j);
      std::string blk = (*fetch)(e.off, e.clen);
      if (blk.size() != e.clen)
        throw ValueError("qcolumnar: read_block returned " + std::to_string(blk.size()) + " bytes for a block of " +
                         decimal_text(e.clen));
      return blk;
    };
    if (!pool) {
      for (size_t j = 0; j < njobs; ++j) payloads[j] = block_decompress(fetched(j), max_block_out);
    } else {
      std::vector<std::string> raw(njobs);
      for (size_t j = 0; j < njobs; ++j) raw[j] = fetched(j);
      run_indexed(pool, njobs, [&](size_t j) {
        payloads[j] = block_decompress(raw[j], max_block_out);
        std::string().swap(raw[j]);
      });
    }
  } else {
    const std::string_view all = blocks ? *blocks : std::string_view();
    run_indexed(pool, njobs, [&](size_t j) {
      IndexEntry e = jobs.entry(j);
      e.off = e.off >= base ? e.off - base : static_cast<u128>(all.size());  // before the bytes given: none
      payloads[j] = block_decompress(block_range(all, e), max_block_out);
    });
  }
  return payloads;
}

// What the row tests found in one surviving group: the cells of its passing rows in
// projection order, row after row (views into the payloads or into values).
struct GroupRows {
  std::vector<std::string_view> cells;
  std::vector<uint64_t> row_numbers;  // when asked: the passing rows' places in the file
  std::list<std::string> values;  // the cells' values made here
  u128 rows = 0;
  bool inconsistent = false;  // its needed blocks hold different numbers of cells
  bool unfit = false;         // a tested cell does not fit its column's recorded type
};

// The row tests of one query, group by group; match() is safe to call for different
// groups at once. The columns a matcher reads are cut into cells; the others are only
// counted, and walked once for the cells of the rows that pass.
class GroupMatcher {
 public:
  GroupMatcher(const QueryRequest& req, const CellRule& rule, const std::vector<size_t>& need,
               const std::vector<size_t>& projection, size_t ncols, uint64_t row_group)
      : row_numbers_(req.row_numbers),
        row_group_(row_group),
        skip_rows_(req.skip_rows),
        matchers_(req.matchers),
        header_is_row_(req.header_is_row),
        json_values_(req.json_values),
        stored_cells_(req.stored_cells),
        fits_(req.fits),
        rule_(rule),
        projection_(projection),
        ncols_(ncols),
        nneed_(need.size()),
        slot_(ncols, SIZE_MAX),
        tested_(need.size(), 0) {
    for (size_t k = 0; k < nneed_; ++k) slot_[need[k]] = k;
    for (const auto& m : matchers_) tested_[slot_[m.column]] = 1;
  }

  // Tests the rows of row group `group`, whose needed blocks are payloads[0..nneed),
  // in the order of the needed columns, and fills out.
  void match(const std::string* payloads, size_t group, GroupRows& out) const {
    std::vector<std::vector<std::string_view>> cols(nneed_);
    std::vector<size_t> counts(nneed_);
    cut_columns(payloads, cols, counts);
    for (size_t j = 1; j < nneed_; ++j) {
      if (counts[j] != counts[0]) {
        out.inconsistent = true;
        return;
      }
    }
    // The header row is the first row of group 0.
    const size_t first = rule_.header && !header_is_row_ && group == 0 ? 1 : 0;
    std::string scratch;
    if (fits_ && !all_fit(cols, first, counts[0], scratch)) {
      out.unfit = true;
      return;
    }
    std::vector<uint32_t> passed = passing_rows(cols, first, counts[0], scratch);
    if (skip_rows_ && !skip_rows_->empty()) drop_skipped(group, passed);
    out.rows = passed.size();
    if (row_numbers_ && !projection_.empty())
      for (const uint32_t r : passed) out.row_numbers.push_back(static_cast<uint64_t>(group) * row_group_ + r);
    if (passed.empty() || projection_.empty()) return;
    walk_untested(payloads, passed, cols);
    project(cols, passed, scratch, out);
  }

 private:
  // The cells of each tested column into cols[j]; counts[j] the cells of every column.
  void cut_columns(const std::string* payloads, std::vector<std::vector<std::string_view>>& cols,
                   std::vector<size_t>& counts) const {
    for (size_t j = 0; j < nneed_; ++j) {
      if (tested_[j]) {
        payload_cells(payloads[j], cols[j], rule_.records);
        counts[j] = cols[j].size();
      } else {
        counts[j] = count_cells_of_payload(payloads[j], rule_.records);
      }
    }
  }

  // Whether the values of every tested column fit its recorded type (fits_), rows
  // first..nrows-1.
  bool all_fit(const std::vector<std::vector<std::string_view>>& cols, size_t first, size_t nrows,
               std::string& scratch) const {
    for (const auto& m : matchers_) {
      const std::vector<std::string_view>& cells = cols[slot_[m.column]];
      for (size_t r = first; r < nrows; ++r) {
        const std::string_view v =
            rule_.csv_values ? cell_value(rule_, cells[r], m.column + 1 == ncols_, scratch) : cells[r];
        if (!v.empty() && !fits_(m.column, v)) return false;
      }
    }
    return true;
  }

  // The rows first..nrows-1 that pass every matcher, ascending.
  std::vector<uint32_t> passing_rows(const std::vector<std::vector<std::string_view>>& cols, size_t first,
                                     size_t nrows, std::string& scratch) const {
    std::vector<uint32_t> passed;
    for (size_t r = first; r < nrows; ++r) {
      bool pass = true;
      for (const auto& m : matchers_) {
        if (!accepts(m, cols[slot_[m.column]][r], scratch)) {
          pass = false;
          break;
        }
      }
      if (pass) passed.push_back(static_cast<uint32_t>(r));
    }
    return passed;
  }

  // passed without the rows of group that skip_rows_ names.
  void drop_skipped(size_t group, std::vector<uint32_t>& passed) const {
    const uint64_t base = static_cast<uint64_t>(group) * row_group_;
    auto s = std::lower_bound(skip_rows_->begin(), skip_rows_->end(), base);
    if (s == skip_rows_->end() || *s - base >= row_group_) return;
    size_t kept = 0;
    for (const uint32_t r : passed) {
      while (s != skip_rows_->end() && *s < base + r) ++s;
      if (s != skip_rows_->end() && *s == base + r) continue;
      passed[kept++] = r;
    }
    passed.resize(kept);
  }

  // Whether cell passes m, read by the cells' rule.
  bool accepts(const Matcher& m, std::string_view cell, std::string& scratch) const {
    if (json_values_) {
      if (m.kind == Matcher::Kind::eq_json) return m.matchable && json::engine_json_equals(cell, m.text, scratch);
      const std::string_view v = json::json_value(cell, scratch);
      // Only null is a missing value: an empty string equals the empty text.
      if (v.empty() && m.kind == Matcher::Kind::eq_text)
        return m.matchable && m.text.empty() && json::json_kind(cell) == json::JsonKind::string;
      return m.accepts_value(v);
    }
    if (rule_.csv_values) return m.accepts_value(cell_value(rule_, cell, m.column + 1 == ncols_, scratch));
    return m.accepts(cell);
  }

  // The cells of the passing rows in the untested columns, in one walk each: cols[j][i]
  // is then the cell of row passed[i].
  void walk_untested(const std::string* payloads, const std::vector<uint32_t>& passed,
                     std::vector<std::vector<std::string_view>>& cols) const {
    for (size_t j = 0; j < nneed_; ++j) {
      if (tested_[j]) continue;
      PayloadWalker walk(payloads[j], rule_.records);
      cols[j].reserve(passed.size());
      for (uint32_t r : passed) cols[j].push_back(walk.cell(r));
    }
  }

  // The projected cells of the passing rows, each its value under the cell rule (a
  // value that differs from its cell is kept in out.values), or the cell itself when
  // stored cells are asked for.
  void project(const std::vector<std::vector<std::string_view>>& cols, const std::vector<uint32_t>& passed,
               std::string& scratch, GroupRows& out) const {
    out.cells.reserve(passed.size() * projection_.size());
    for (size_t i = 0; i < passed.size(); ++i) {
      for (size_t p : projection_) {
        const size_t j = slot_[p];
        const std::string_view cell = tested_[j] ? cols[j][passed[i]] : cols[j][i];
        if (!rule_.csv_values || stored_cells_) {
          out.cells.push_back(cell);
          continue;
        }
        const std::string_view v = cell_value(rule_, cell, p + 1 == ncols_, scratch);
        out.cells.push_back(v.data() == scratch.data() ? std::string_view(out.values.emplace_back(scratch)) : v);
      }
    }
  }

  const bool row_numbers_;
  const uint64_t row_group_;
  const std::vector<uint64_t>* skip_rows_;
  const std::vector<Matcher>& matchers_;
  const bool header_is_row_;
  const bool json_values_;
  const bool stored_cells_;
  const std::function<bool(size_t, std::string_view)>& fits_;
  const CellRule rule_;
  const std::vector<size_t>& projection_;
  const size_t ncols_, nneed_;
  std::vector<size_t> slot_;  // column -> its place among the needed columns
  std::vector<char> tested_;  // per needed column: a matcher reads it
};

// The row tests of every surviving group (groups on pool when not null), results in
// group order; payloads holds the needed blocks of each group in turn.
std::vector<GroupRows> match_groups(const GroupMatcher& matcher, const std::vector<std::string>& payloads,
                                    const std::vector<size_t>& surviving, size_t nneed, WorkerPool* pool) {
  std::vector<GroupRows> groups(surviving.size());
  run_indexed(pool, surviving.size(),
              [&](size_t k) { matcher.match(&payloads[k * nneed], surviving[k], groups[k]); });
  return groups;
}

// Points the cells of groups (but absent ones) at copies of their bytes, made in one
// text appended to values, so that they outlive the blocks they were cut from.
void own_cells(std::vector<GroupRows>& groups, std::list<std::string>& values) {
  size_t total = 0;
  for (const GroupRows& g : groups)
    for (const std::string_view cell : g.cells)
      if (!pushdown::is_absent(cell)) total += cell.size();
  if (total == 0) return;
  std::string& text = values.emplace_back();
  text.reserve(total);  // never grown past: the views stay where they are made
  for (GroupRows& g : groups)
    for (std::string_view& cell : g.cells) {
      if (pushdown::is_absent(cell)) continue;
      const size_t from = text.size();
      text.append(cell);
      cell = std::string_view(text.data() + from, cell.size());
    }
}

// Appends the groups' rows to out in group order, their made values moved along, and
// counts them; ValueError when a group's needed blocks hold different cell counts.
void gather_rows(std::vector<GroupRows>& groups, QueryResult& out) {
  size_t total_cells = 0;
  for (const auto& gr : groups) {
    if (gr.inconsistent) throw ValueError("qcolumnar: inconsistent cell counts within a row group");
    if (gr.unfit)
      throw ValueError("damaged archive: a cell does not fit the type the archive records for its column");
    total_cells += gr.cells.size();
    out.nrows += gr.rows;
  }
  out.cells.reserve(total_cells);
  for (auto& gr : groups) {
    out.cells.insert(out.cells.end(), gr.cells.begin(), gr.cells.end());
    out.row_numbers.insert(out.row_numbers.end(), gr.row_numbers.begin(), gr.row_numbers.end());
    out.values.splice(out.values.end(), gr.values);
  }
  out.stats.matched = out.nrows;
}

}  // namespace

QueryResult run_query(const QueryRequest& req, int64_t workers, uint64_t max_block_out, const BlockFetch* fetch) {
  const Meta meta = parse_meta(req.meta);
  const std::vector<IndexEntry> entries = parse_index(req.index, meta.nrg, meta.coltypes);
  const size_t ncols = meta.coltypes.size();

  QueryResult out;
  out.projection = projection_columns(req.projection, ncols);
  check_predicate_columns(req.matchers, ncols);
  const std::vector<size_t> need = needed_columns(out.projection, req.matchers);
  const BloomFilters filters = parse_bloom_stream(req.bloom);
  start_stats(out.stats, meta, req);
  if (need.empty()) {
    // No column is read (so no predicate either): every group survives, no row comes
    // out, and the groups are only counted.
    out.stats.groups_scanned = meta.nrg;
    return out;
  }

  // ncols > 0 from here, so nrg is bounded by the index size.
  std::vector<size_t> surviving = surviving_groups(static_cast<size_t>(meta.nrg), ncols, entries, filters,
                                                   req.matchers, meta.cells.csv_values);
  if (!req.window.whole())
    std::erase_if(surviving, [&](size_t g) { return g < req.window.first || g >= req.window.end; });
  const BlockJobs jobs{entries, surviving, need, ncols};
  count_reads(out.stats, jobs, meta.nrg);
  const std::unique_ptr<WorkerPool> pool = shared_pool(workers, jobs.size(), surviving.size());

  // Row groups hold rg rows each (the last one fewer): bounded by the index when used.
  const uint64_t rg = meta.rg > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(meta.rg);
  const GroupMatcher matcher(req, meta.cells, need, out.projection, ncols, rg);
  if (req.matchers.empty()) {
    out.payloads = decode_blocks(jobs, req.blocks, req.window.blocks_base, fetch, max_block_out,
                                 jobs.size() >= 2 ? pool.get() : nullptr);
    std::vector<GroupRows> groups =
        match_groups(matcher, out.payloads, surviving, need.size(), surviving.size() >= 2 ? pool.get() : nullptr);
    gather_rows(groups, out);
    return out;
  }
  // A filtered scan keeps the cells of the rows that pass, not the blocks they were cut
  // from: the groups are decoded a batch at a time, each batch's passing cells copied
  // out before the next is decoded, so that a lookup on a table of any size holds about
  // one batch of decoded blocks (batches sized to a share of the memory budget by what
  // the groups before decoded to) beside its answer.
  const uint64_t room = std::max<uint64_t>(memory_budget() / kBatchShare, 1);
  std::vector<GroupRows> groups;
  groups.reserve(surviving.size());
  size_t at = 0, width = std::max<size_t>(workers < 1 ? 1 : static_cast<size_t>(workers), 1);
  while (at < surviving.size()) {
    const size_t end = std::min(surviving.size(), at + width);
    const std::vector<size_t> part(surviving.begin() + static_cast<std::ptrdiff_t>(at),
                                   surviving.begin() + static_cast<std::ptrdiff_t>(end));
    const BlockJobs batch{entries, part, need, ncols};
    const std::vector<std::string> payloads =
        decode_blocks(batch, req.blocks, req.window.blocks_base, fetch, max_block_out,
                      batch.size() >= 2 ? pool.get() : nullptr);
    std::vector<GroupRows> found =
        match_groups(matcher, payloads, part, need.size(), part.size() >= 2 ? pool.get() : nullptr);
    own_cells(found, out.values);
    for (GroupRows& g : found) groups.push_back(std::move(g));
    uint64_t decoded = 0;
    for (const std::string& p : payloads) decoded += p.size();
    const uint64_t per_group = decoded / part.size() + 1;
    width = static_cast<size_t>(std::clamp<uint64_t>(room / per_group, 1, surviving.size()));
    at = end;
  }
  gather_rows(groups, out);
  return out;
}

}  // namespace qz7::qcolumnar

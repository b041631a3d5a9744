#include "codecs/qcolumnar/query.h"

#include <algorithm>
#include <memory>

#include "codecs/qcolumnar/block_codec.h"
#include "codecs/qcolumnar/bloom.h"
#include "codecs/qcolumnar/cells.h"
#include "codecs/qcolumnar/worker_pool.h"
#include "framework/support/errors.h"
#include "framework/support/format.h"

namespace qz7::qcolumnar {
namespace {

[[noreturn]] void outside(const char* what, int64_t col, size_t ncols) {
  throw IndexError(std::string("qcolumnar: ") + what + " column " + std::to_string(col) + " is outside 0.." +
                   (ncols ? std::to_string(ncols - 1) : std::string("-1")) + " (the table has " +
                   std::to_string(ncols) + " columns)");
}

// True when the zone map or bloom filter of block (g, m.column) proves no row passes m.
bool prunes(const Matcher& m, const IndexEntry& e, u128 g, const BloomFilters& filters, bool values) {
  if (m.kind == Matcher::Kind::eq_text) {
    if (e.zone != Zone::none) {
      // A number column: a cell of that text reads as the number the text spells.
      std::optional<Num> v = parse_int_cell(m.text);
      if (!v) {
        if (const auto f = parse_float(m.text)) v = Num::of_real(*f);
      }
      if (!m.matchable) return true;
      if (!v) return false;
      const Num zmin = e.zone == Zone::integer ? Num::of_int(e.imin) : Num::of_real(e.dmin);
      const Num zmax = e.zone == Zone::integer ? Num::of_int(e.imax) : Num::of_real(e.dmax);
      return compare(zmax, *v) == -1 || compare(zmin, *v) == 1;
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
  const Num zmin = e.zone == Zone::integer ? Num::of_int(e.imin) : Num::of_real(e.dmin);
  const Num zmax = e.zone == Zone::integer ? Num::of_int(e.imax) : Num::of_real(e.dmax);
  if (m.kind == Matcher::Kind::range) return compare(zmax, m.lo) == -1 || compare(zmin, m.hi) == 1;
  return compare(zmax, Num::of_real(m.flo)) == -1 || compare(zmin, Num::of_real(m.fhi)) == 1;
}

}  // namespace

QueryResult run_query(const QueryRequest& req, int64_t workers, uint64_t max_block_out, const BlockFetch* fetch) {
  const Meta meta = parse_meta(req.meta);
  const std::vector<IndexEntry> entries = parse_index(req.index, meta.nrg, meta.coltypes);
  const size_t ncols = meta.coltypes.size();
  const CellRule rule = meta.cells;

  QueryResult out;
  if (req.projection) {
    for (int64_t c : *req.projection) {
      if (c < 0 || static_cast<u128>(c) >= ncols) outside("projection", c, ncols);
      out.projection.push_back(static_cast<size_t>(c));
    }
  } else {
    for (size_t c = 0; c < ncols; ++c) out.projection.push_back(c);
  }
  for (const auto& m : req.matchers)
    if (m.column >= ncols) outside("predicate", static_cast<int64_t>(m.column), ncols);
  std::vector<size_t> need = out.projection;
  for (const auto& m : req.matchers) need.push_back(m.column);
  std::sort(need.begin(), need.end());
  need.erase(std::unique(need.begin(), need.end()), need.end());

  const BloomFilters filters = parse_bloom_stream(req.bloom);
  ScanStats& st = out.stats;
  st.total_groups = meta.nrg;
  st.not_searched = req.not_searched;
  st.total_block_bytes = req.blocks ? req.blocks->size() : 0;
  if (need.empty()) {
    // No column is read (so no predicate either): every group survives, no row comes
    // out, and the groups are only counted.
    st.groups_scanned = meta.nrg;
    return out;
  }

  // ncols > 0 from here, so nrg is bounded by the index size.
  std::vector<size_t> surviving;
  const size_t nrg = static_cast<size_t>(meta.nrg);
  for (size_t g = 0; g < nrg; ++g) {
    bool pruned = false;
    for (const auto& m : req.matchers) {
      if (prunes(m, entries[g * ncols + m.column], g, filters, rule.csv_values)) {
        pruned = true;
        break;
      }
    }
    if (!pruned) surviving.push_back(g);
  }
  const size_t nneed = need.size();
  const size_t njobs = surviving.size() * nneed;
  st.groups_scanned = surviving.size();
  st.groups_skipped = meta.nrg - surviving.size();
  st.blocks_read = njobs;
  for (size_t g : surviving)
    for (size_t c : need) st.bytes_read += entries[g * ncols + c].clen;

  // One pool serves the decode and the row tests (in memory, two threads or more).
  const size_t threads = workers < 2 ? 1 : static_cast<size_t>(workers);
  std::unique_ptr<WorkerPool> pool;
  const size_t busiest = njobs > surviving.size() ? njobs : surviving.size();
  if (threads >= 2 && busiest >= 2) pool = std::make_unique<WorkerPool>(threads < busiest ? threads : busiest);

  // Fetch and decode, job j = (surviving[j / nneed], need[j % nneed]).
  out.payloads.resize(njobs);
  auto entry_of = [&](size_t j) -> const IndexEntry& { return entries[surviving[j / nneed] * ncols + need[j % nneed]]; };
  if (fetch) {
    for (size_t j = 0; j < njobs; ++j) {
      const IndexEntry& e = entry_of(j);
      const std::string blk = (*fetch)(e.off, e.clen);
      if (blk.size() != e.clen)
        throw ValueError("qcolumnar: read_block returned " + std::to_string(blk.size()) + " bytes for a block of " +
                         decimal_text(e.clen));
      out.payloads[j] = block_decompress(blk, max_block_out);
    }
  } else {
    const std::string_view blocks = req.blocks ? *req.blocks : std::string_view();
    run_indexed(njobs >= 2 ? pool.get() : nullptr, njobs,
                [&](size_t j) { out.payloads[j] = block_decompress(block_range(blocks, entry_of(j)), max_block_out); });
  }

  // Row tests, group by group (groups in parallel, results kept in group order). The
  // columns a predicate reads are cut into cells; the others are only counted, and
  // walked once for the cells of the rows that pass.
  std::vector<size_t> slot(ncols, SIZE_MAX);
  for (size_t k = 0; k < nneed; ++k) slot[need[k]] = k;
  std::vector<char> tested(nneed, 0);
  for (const auto& m : req.matchers) tested[slot[m.column]] = 1;
  struct GroupRows {
    std::vector<std::string_view> cells;
    std::list<std::string> values;  // the cells' values made here
    u128 rows = 0;
    bool inconsistent = false;
  };
  std::vector<GroupRows> groups(surviving.size());
  auto match_group = [&](size_t k) {
    const std::string* payloads = &out.payloads[k * nneed];
    std::vector<std::vector<std::string_view>> cols(nneed);
    std::vector<size_t> counts(nneed);
    for (size_t j = 0; j < nneed; ++j) {
      if (tested[j]) {
        payload_cells(payloads[j], cols[j]);
        counts[j] = cols[j].size();
      } else {
        counts[j] = count_cells_of_payload(payloads[j]);
      }
    }
    GroupRows& gr = groups[k];
    for (size_t j = 1; j < nneed; ++j) {
      if (counts[j] != counts[0]) {
        gr.inconsistent = true;
        return;
      }
    }
    // The header row is the first row of group 0.
    const size_t first = rule.header && !req.header_is_row && surviving[k] == 0 ? 1 : 0;
    std::string scratch;
    std::vector<uint32_t> passed;
    for (size_t r = first; r < counts[0]; ++r) {
      bool pass = true;
      for (const auto& m : req.matchers) {
        const std::string_view cell = cols[slot[m.column]][r];
        if (!(rule.csv_values ? m.accepts_value(csv_cell_value(cell, m.column + 1 == ncols, scratch))
                              : m.accepts(cell))) {
          pass = false;
          break;
        }
      }
      if (pass) passed.push_back(static_cast<uint32_t>(r));
    }
    gr.rows = passed.size();
    if (passed.empty() || out.projection.empty()) return;
    // The cells of the passing rows in the untested columns, in one walk each.
    for (size_t j = 0; j < nneed; ++j) {
      if (tested[j]) continue;
      PayloadWalker walk(payloads[j]);
      cols[j].reserve(passed.size());
      for (uint32_t r : passed) cols[j].push_back(walk.cell(r));
    }
    gr.cells.reserve(passed.size() * out.projection.size());
    for (size_t i = 0; i < passed.size(); ++i) {
      for (size_t p : out.projection) {
        const size_t j = slot[p];
        const std::string_view cell = tested[j] ? cols[j][passed[i]] : cols[j][i];
        if (!rule.csv_values) {
          gr.cells.push_back(cell);
          continue;
        }
        const std::string_view v = csv_cell_value(cell, p + 1 == ncols, scratch);
        gr.cells.push_back(v.data() == scratch.data() ? std::string_view(gr.values.emplace_back(scratch)) : v);
      }
    }
  };
  run_indexed(surviving.size() >= 2 ? pool.get() : nullptr, surviving.size(), match_group);
  size_t total_cells = 0;
  for (const auto& gr : groups) {
    if (gr.inconsistent) throw ValueError("qcolumnar: inconsistent cell counts within a row group");
    total_cells += gr.cells.size();
    out.nrows += gr.rows;
  }
  out.cells.reserve(total_cells);
  for (auto& gr : groups) {
    out.cells.insert(out.cells.end(), gr.cells.begin(), gr.cells.end());
    out.values.splice(out.values.end(), gr.values);
  }
  st.matched = out.nrows;
  return out;
}

}  // namespace qz7::qcolumnar

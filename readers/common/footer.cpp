#include "readers/common/footer.h"

#include <algorithm>

#include "codecs/qcolumnar/block_codec.h"
#include "codecs/qcolumnar/cells.h"
#include "codecs/qcolumnar/header_rule.h"
#include "codecs/qjson/layout.h"
#include "codecs/qjson/splitter.h"
#include "readers/common/blank_rows.h"
#include "framework/support/errors.h"

namespace qz7::readers {
namespace {

const IndexEntry& entry(const Footer& f, size_t g, size_t col) {
  return f.entries[g * static_cast<size_t>(f.ncols) + col];
}

}  // namespace

u128 verbatim_data_rows(Kind kind, std::string_view verbatim) {
  return kind == Kind::qcolumnar ? qcolumnar::verbatim_rows(verbatim) : qjson::verbatim_records(verbatim);
}

BlockBytes blocks_in(std::string_view blocks) {
  return [blocks](const IndexEntry& e) {
    if (e.off >= blocks.size()) return std::string();
    const size_t off = static_cast<size_t>(e.off);
    return std::string(blocks.substr(off, e.clen > blocks.size() - off ? blocks.size() - off : static_cast<size_t>(e.clen)));
  };
}

namespace {

// The structured lines of a table, read from its blocks one row group at a time (the
// last group read kept: the lines asked for come in order).
class StructuredLines {
 public:
  StructuredLines(const qcolumnar::Meta& m, std::string_view index, const BlockBytes& block, uint64_t max_block_out)
      : entries_(qcolumnar::parse_index(index, m.nrg, m.coltypes)),
        ncols_(m.coltypes.size()),
        rg_(m.rg > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(m.rg)),
        delim_(m.delim),
        block_(block),
        max_block_out_(max_block_out) {}

  std::string line(uint64_t k, bool whole) {
    const uint64_t g = rg_ ? k / rg_ : 0;
    if (group_ != g) payloads_.assign(ncols_, std::string()), cells_.assign(ncols_, {}), group_ = g;
    const uint64_t r = k - g * rg_;
    std::string out;
    for (size_t c = whole ? 0 : ncols_ - 1; c < ncols_; ++c) {
      if (!loaded(c)) load(g, c);
      if (r >= cells_[c].size()) throw ValueError("qcolumnar: row_modes calls for more structured lines than the blocks hold");
      if (c) out += delim_;
      out += cells_[c][static_cast<size_t>(r)];
    }
    return out;
  }

 private:
  bool loaded(size_t c) const { return !cells_[c].empty(); }
  // Block (g, c), cut into its cells (a block holds one cell at least).
  void load(uint64_t g, size_t c) {
    if (g >= entries_.size() / ncols_)
      throw ValueError("qcolumnar: row_modes calls for more structured lines than the blocks hold");
    payloads_[c] = qcolumnar::block_decompress(block_(entries_[static_cast<size_t>(g) * ncols_ + c]), max_block_out_);
    qcolumnar::payload_cells(payloads_[c], cells_[c]);
  }

  std::vector<IndexEntry> entries_;
  size_t ncols_;
  uint64_t rg_;
  std::string delim_;
  const BlockBytes& block_;
  uint64_t max_block_out_;
  std::optional<uint64_t> group_;
  std::vector<std::string> payloads_;
  std::vector<std::vector<std::string_view>> cells_;
};

}  // namespace

std::shared_ptr<const VerbatimRecords> read_records(Kind kind, std::string_view meta, std::string_view verbatim,
                                                    std::string_view row_modes, std::string_view index,
                                                    const BlockBytes* block, uint64_t max_block_out) {
  if (row_modes.empty() || verbatim.empty()) return nullptr;
  if (kind == Kind::qcolumnar) {
    // A CSV table's records stored verbatim (a quoted field holding a line break) are
    // read as a CSV reader reads them.
    const qcolumnar::Meta m = qcolumnar::parse_meta(meta);
    if (!m.cells.csv_values || !m.cells.quotes || m.delim.empty() || m.coltypes.size() < 2) return nullptr;
    if (!block || index.empty()) return csv_records(row_modes, verbatim, m.delim, m.coltypes.size());
    // With the blocks, a record whose first or last line has the table's cell count
    // (a line break in its first or last field) is read whole too.
    StructuredLines lines(m, index, *block, max_block_out);
    const StructuredLine line = [&](uint64_t k, bool whole) { return lines.line(k, whole); };
    return csv_records(row_modes, verbatim, m.delim, m.coltypes.size(), m.cells.header, &line);
  }
  // Records of another template are read as JSON, by the paths of their values.
  const qjson::Meta m = qjson::parse_meta(meta);
  if (!m.paths || m.paths->size() != m.coltypes.size() || m.coltypes.empty()) return nullptr;
  return json_records(row_modes, verbatim, *m.paths);
}

Footer parse_footer(Kind kind, std::string_view meta, std::string_view index, std::string_view verbatim,
                    std::string_view row_modes, const BlockBytes* block, uint64_t max_block_out) {
  Footer f;
  f.kind = kind;
  if (kind == Kind::qcolumnar) {
    qcolumnar::Meta m = qcolumnar::parse_meta(meta);
    f.entries = qcolumnar::parse_index(index, m.nrg, m.coltypes);
    f.nlines = m.nlines, f.n_struct = m.n_struct, f.ncols = m.ncols, f.rg = m.rg, f.nrg = m.nrg;
    f.coltypes = std::move(m.coltypes);
    f.cells = m.cells;
    f.query_meta = std::string(meta);
    f.not_searched = verbatim_data_rows(kind, verbatim);
    // An empty input is stored as one empty line without a line end; as a batch it
    // holds no line at all.
    const bool empty_input = m.nlines == 1 && m.n_struct == 0 && !m.trailing && verbatim.empty();
    f.verbatim_lines = m.nlines >= m.n_struct && !empty_input ? m.nlines - m.n_struct : 0;
    if (blank_lines_are_rows(f.coltypes.size())) f.blank_rows = blank_row_places(row_modes, verbatim);
    f.records = read_records(kind, meta, verbatim, row_modes, index, block, max_block_out);
    if (f.records) f.not_searched = f.records->unread;
  } else {
    qjson::Meta m = qjson::parse_meta(meta);
    f.entries = qjson::parse_index(index, m.nrg, m.ncols, m.coltypes);
    f.nlines = m.nlines, f.n_struct = m.n_struct, f.ncols = m.ncols, f.rg = m.rg, f.nrg = m.nrg;
    f.query_meta = qjson::columnar_meta(m);
    f.not_searched = verbatim_data_rows(kind, verbatim);
    f.verbatim_lines = f.not_searched;
    f.coltypes = std::move(m.coltypes);
    f.records = read_records(kind, meta, verbatim, row_modes);
    if (f.records) f.not_searched = f.records->unread;
  }
  return f;
}

std::optional<std::pair<i128, i128>> column_bounds(const Footer& f, size_t col) {
  if (f.coltypes[col] != pushdown::T_INT || f.nrg == 0) return std::nullopt;
  const size_t nrg = static_cast<size_t>(f.nrg);  // nrg > 0 and ncols > 0: bounded by the index
  std::pair<i128, i128> out{entry(f, 0, col).imin, entry(f, 0, col).imax};
  for (size_t g = 1; g < nrg; ++g) {
    const IndexEntry& e = entry(f, g, col);
    if (e.imin < out.first) out.first = e.imin;
    if (e.imax > out.second) out.second = e.imax;
  }
  return out;
}

bool is_monotonic(const Footer& f, size_t col) {
  if (f.coltypes[col] != pushdown::T_INT || f.nrg == 0) return false;
  const size_t nrg = static_cast<size_t>(f.nrg);
  for (size_t g = 0; g < nrg; ++g) {
    const IndexEntry& e = entry(f, g, col);
    if (e.zone != qcolumnar::Zone::integer) return false;
    if (g > 0 && e.imin < entry(f, g - 1, col).imax) return false;
  }
  return true;
}

namespace {

// The scan of a segment's lines (run_scan with lines): the structured rows by the
// columnar query, with the columns past the table's taken out of it, then the lines.
qcolumnar::QueryResult scan_lines(const Footer& f, qcolumnar::QueryRequest req,
                                  const std::optional<std::vector<int64_t>>& projection, int64_t workers,
                                  uint64_t max_block_out, const qcolumnar::BlockFetch* fetch,
                                  const std::shared_ptr<const VerbatimRecords>& lines) {
  const size_t ncols = columns(f);
  const std::vector<pushdown::Matcher> matchers = std::move(req.matchers);
  // A matcher on a column past the table's passes no structured row.
  const bool beyond = std::any_of(matchers.begin(), matchers.end(),
                                  [&](const pushdown::Matcher& m) { return m.column >= ncols; });
  // Projected columns past the table's are absent in the structured rows: column 0 is
  // read in their place, and its cells taken out again.
  std::vector<size_t> absent;
  if (projection) {
    req.projection = projection;
    for (size_t i = 0; i < projection->size(); ++i) {
      if ((*projection)[i] < 0 || static_cast<u128>((*projection)[i]) < ncols) continue;
      absent.push_back(i);
      (*req.projection)[i] = 0;
    }
    if (ncols == 0) req.projection->clear();
  }
  if (beyond) {
    // Nothing of the structured rows is read: every row group is ruled out.
    req.projection = std::vector<int64_t>();
  } else {
    req.matchers = matchers;
  }
  req.row_numbers = lines->size() > 0 && !matchers.empty();
  qcolumnar::QueryResult r = qcolumnar::run_query(req, workers, max_block_out, fetch);
  if (beyond) {
    r.stats.groups_skipped = r.stats.total_groups;
    r.stats.groups_scanned = 0;
  }
  r.projection.clear();
  if (projection) {
    for (const int64_t c : *projection) r.projection.push_back(static_cast<size_t>(c));
    const size_t width = r.projection.size();
    for (size_t row = 0; width && row < r.cells.size() / width; ++row)
      for (const size_t i : absent) r.cells[row * width + i] = pushdown::absent_cell();
  } else {
    for (size_t c = 0; c < ncols; ++c) r.projection.push_back(c);
  }
  add_verbatim_records(*lines, matchers, false, r, !projection);
  r.held = lines;
  r.stats.unchecked = f.unchecked;
  return r;
}

}  // namespace

qcolumnar::QueryResult run_scan(const Footer& f, const QueryStreams& s, std::vector<pushdown::Matcher> matchers,
                                std::optional<std::vector<int64_t>> projection, int64_t workers,
                                uint64_t max_block_out, const qcolumnar::BlockFetch* fetch, bool header_is_row,
                                const std::shared_ptr<const VerbatimRecords>& lines) {
  qcolumnar::QueryRequest req;
  req.header_is_row = header_is_row || lines;
  req.meta = f.query_meta;
  req.index = s.index;
  req.blocks = s.blocks;
  req.bloom = s.bloom;
  req.matchers = std::move(matchers);
  req.projection = std::move(projection);
  req.not_searched = lines ? 0 : f.not_searched;
  req.json_values = f.kind == Kind::qjson;
  if (lines) {
    const std::optional<std::vector<int64_t>> asked = req.projection;
    return scan_lines(f, std::move(req), asked, workers, max_block_out, fetch, lines);
  }
  // Records of the verbatim lines join a filtered answer in their places.
  req.row_numbers = f.records && f.records->size() > 0 && !req.matchers.empty();
  if (f.records) req.skip_rows = &f.records->absorbed;
  const bool blank_rows = !header_is_row && req.matchers.empty();
  auto run = [&] {
    qcolumnar::QueryResult r = qcolumnar::run_query(req, workers, max_block_out, fetch);
    if (blank_rows) add_blank_rows(f, f.cells.header, r);
    if (f.records) {
      add_verbatim_records(*f.records, req.matchers, f.cells.header && !header_is_row, r);
      r.held = f.records;
    }
    r.stats.unchecked = f.unchecked;
    return r;
  };
  if (f.kind == Kind::qcolumnar) return run();
  try {
    return run();
  } catch (const IndexError& e) {
    const std::string msg = qjson::own_message(e.what());
    if (msg == e.what()) throw;
    throw IndexError(msg);
  } catch (const ValueError& e) {
    // Errors of the fetch (the reader's own) pass unchanged.
    const std::string msg = qjson::own_message(e.what());
    if (msg == e.what()) throw;
    throw ValueError(msg);
  }
}

std::shared_ptr<const VerbatimRecords> line_records_of(const Footer& f, std::string_view row_modes,
                                                       std::string_view verbatim) {
  if (f.kind != Kind::qcolumnar || f.verbatim_lines == 0) return std::make_shared<VerbatimRecords>();
  return line_records(row_modes, verbatim, qcolumnar::parse_meta(f.query_meta).delim, f.cells);
}

std::optional<std::vector<std::string>> table_names(const Footer& f, const BlockBytes& block,
                                                    uint64_t max_block_out) {
  if (f.nrg == 0) return std::nullopt;
  if (f.cells.csv_values && !f.cells.header) return std::nullopt;
  std::vector<std::string> names;
  const size_t ncols = static_cast<size_t>(f.ncols);
  // A header row whose field holds a line break is read whole with the verbatim lines.
  if (f.records && f.records->header && f.records->header->size() == ncols) {
    for (size_t c = 0; c < ncols; ++c)
      names.push_back(qcolumnar::header_value((*f.records->header)[c], c, ncols, f.cells.quotes));
    return names;
  }
  names.reserve(ncols);
  for (size_t c = 0; c < ncols; ++c) {
    const std::string text = qcolumnar::block_decompress(block(f.entries[c]), max_block_out);
    const std::string_view cell = std::string_view(text).substr(0, text.find('\n'));
    names.push_back(f.cells.header ? qcolumnar::header_value(cell, c, ncols, f.cells.quotes) : std::string(cell));
  }
  return names;
}

}  // namespace qz7::readers

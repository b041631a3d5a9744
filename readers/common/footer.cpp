#include "readers/common/footer.h"

#include <algorithm>

#include "codecs/json_common/json_values.h"
#include "codecs/qcolumnar/block_codec.h"
#include "codecs/qcolumnar/cells.h"
#include "codecs/qcolumnar/header_rule.h"
#include "codecs/qjson/layout.h"
#include "codecs/qjson/splitter.h"
#include "framework/pushdown/engine_types.h"
#include "readers/common/blank_rows.h"
#include "readers/common/json_record.h"
#include "framework/support/errors.h"
#include "framework/support/memory_budget.h"

namespace qz7::readers {
namespace {

const IndexEntry& entry(const Footer& f, size_t g, size_t col) {
  return f.entries[g * static_cast<size_t>(f.ncols) + col];
}

}  // namespace

u128 verbatim_data_rows(Kind kind, std::string_view verbatim) {
  return kind == Kind::qcolumnar ? qcolumnar::verbatim_rows(verbatim) : qjson::verbatim_records(verbatim);
}

std::string mixed_column_message(const Footer& f, size_t col) {
  const bool empty = std::binary_search(f.empty_objects.begin(), f.empty_objects.end(), col);
  return "column '" + (col < f.names.size() ? f.names[col] : std::string()) +
         (empty ? "' holds an empty object in every record that holds an object there"
                : "' holds an object in some records and another value in others") +
         ": its values are JSON texts, which no condition compares (select it without one)";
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
        records_(m.cells.records),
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
    qcolumnar::payload_cells(payloads_[c], cells_[c], records_);
  }

  std::vector<IndexEntry> entries_;
  size_t ncols_;
  uint64_t rg_;
  std::string delim_;
  bool records_;
  const BlockBytes& block_;
  uint64_t max_block_out_;
  std::optional<uint64_t> group_;
  std::vector<std::string> payloads_;
  std::vector<std::vector<std::string_view>> cells_;
};

// The columns of an NDJSON archive whose records are read: the records' columns in
// their order (Footer::names), from the stored columns' paths and types. A mixed
// column is text (the JSON texts of its values).
void record_columns(Footer& f, const std::vector<std::string>& paths) {
  const VerbatimRecords& r = *f.records;
  const size_t nstored = r.width - r.extra.size();
  std::vector<uint8_t> types;
  const size_t n = r.order.empty() ? r.width : r.order.size();
  for (size_t p = 0; p < n; ++p) {
    const size_t c = r.order.empty() ? p : r.order[p];
    const bool mixed = std::binary_search(r.mixed.begin(), r.mixed.end(), c);
    if (mixed) f.mixed.push_back(p);
    if (std::binary_search(r.empty_objects.begin(), r.empty_objects.end(), c)) f.empty_objects.push_back(p);
    types.push_back(c < nstored && !mixed ? f.coltypes[c] : pushdown::T_TEXT);
    f.names.push_back(c < nstored ? paths[c] : r.extra[c - nstored]);
  }
  f.coltypes = std::move(types);
  f.stored = r.order;
}

// Whether stored column c of an NDJSON archive holds a value other than null in some
// structured line: a number column does; a text column's blocks are read to tell.
bool holds_value(const qjson::Meta& m, std::string_view index, const BlockBytes& block, uint64_t max_block_out,
                 size_t c) {
  if (c >= m.coltypes.size() || m.coltypes[c] != pushdown::T_TEXT) return true;
  const std::vector<IndexEntry> entries = qjson::parse_index(index, m.nrg, m.ncols, m.coltypes);
  const size_t ncols = m.coltypes.size();
  std::vector<std::string_view> cells;
  for (size_t at = c; at < entries.size(); at += ncols) {
    const std::string payload = qcolumnar::block_decompress(block(entries[at]), max_block_out);
    qcolumnar::payload_cells(payload, cells);
    for (const std::string_view cell : cells)
      if (json::json_kind(cell) != json::JsonKind::null) return true;
  }
  return false;
}

// The column of the records (and, below the stored count, of the blocks) that column
// col of f is.
size_t stored_column(const Footer& f, size_t col) { return f.stored.empty() ? col : f.stored[col]; }

// Whether the zone maps of f bound all the values of its columns: no NDJSON record kept
// verbatim holds values beside them.
bool zones_bound(const Footer& f) {
  return !f.records || !f.records->json || f.records->size() == 0;
}

}  // namespace

std::shared_ptr<const VerbatimRecords> read_records(Kind kind, std::string_view meta, std::string_view verbatim,
                                                    std::string_view row_modes, std::string_view index,
                                                    const BlockBytes* block, uint64_t max_block_out,
                                                    std::string_view template_stream) {
  if (row_modes.empty()) return nullptr;
  if (kind == Kind::qcolumnar) {
    if (verbatim.empty()) return nullptr;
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
  // A table of no columns (its structured lines are empty objects) has records all the
  // same: their keys are all columns of their own.
  const qjson::Meta m = qjson::parse_meta(meta);
  // The objects of the table's shape, and what its stored columns hold, tell where a
  // key holds an object in some records and something else in others.
  std::vector<qjson::TemplateObject> objects;
  if (!template_stream.empty()) objects = qjson::template_objects(qjson::parse_texts(template_stream));
  // Without records kept verbatim, the table's shape still makes a column of a key
  // whose object holds nothing.
  const bool empty_object =
      std::any_of(objects.begin(), objects.end(), [](const qjson::TemplateObject& o) { return o.pieces.size() == 1; });
  if (verbatim.empty() && !empty_object) return nullptr;
  if (m.coltypes.empty()) return json_records(row_modes, verbatim, {});
  if (!m.paths || m.paths->size() != m.coltypes.size()) return nullptr;
  // Columns are named by the text their keys spell, as the records' keys are.
  for (qjson::TemplateObject& o : objects) o.path = qjson::key_text(o.path);
  StoredHoldsValue holds;
  if (block && !index.empty())
    holds = [&](size_t c) { return holds_value(m, index, *block, max_block_out, c); };
  return json_records(row_modes, verbatim, qjson::record_names(m, {}), objects, holds);
}

Footer parse_footer(Kind kind, std::string_view meta, std::string_view index, std::string_view verbatim,
                    std::string_view row_modes, const BlockBytes* block, uint64_t max_block_out,
                    std::string_view template_stream) {
  Footer f;
  f.kind = kind;
  if (kind == Kind::qcolumnar) {
    qcolumnar::Meta m = qcolumnar::parse_meta(meta);
    size_t index_end = 0;
    f.entries = qcolumnar::parse_index(index, m.nrg, m.coltypes, &index_end);
    f.nlines = m.nlines, f.n_struct = m.n_struct, f.ncols = m.ncols, f.rg = m.rg, f.nrg = m.nrg;
    f.coltypes = std::move(m.coltypes);
    f.cells = m.cells;
    f.query_meta = std::string(meta);
    f.not_searched = verbatim_data_rows(kind, verbatim);
    // An empty input is stored as one empty line without a line end; as a batch it
    // holds no line at all.
    const bool empty_input = m.nlines == 1 && m.n_struct == 0 && !m.trailing && verbatim.empty();
    f.verbatim_lines = m.nlines >= m.n_struct && !empty_input ? m.nlines - m.n_struct : 0;
    if (blank_lines_are_rows(f.coltypes.size())) f.blank_rows = blank_row_places(row_modes, verbatim, &f.blank_row_crs);
    // The types recorded stand for every row only when the verbatim lines hold none (a
    // blank line of a table of two columns or more is no row).
    const bool rows_structured =
        f.verbatim_lines == 0 || (!row_modes.empty() && f.not_searched == 0 && f.blank_rows.empty());
    if (f.cells.csv_values && rows_structured)
      f.recorded = arrow_export::parse_recorded_columns(index.substr(index_end), f.coltypes.size());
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
    f.records = read_records(kind, meta, verbatim, row_modes, index, block, max_block_out, template_stream);
    if (!template_stream.empty())
      for (const std::string_view segment : qjson::parse_texts(template_stream)) f.segments.emplace_back(segment);
    if (f.records) {
      f.not_searched = f.records->unread;
      record_columns(f, qjson::record_names(m, {}));
    }
  }
  return f;
}

std::optional<std::pair<i128, i128>> column_bounds(const Footer& f, size_t col) {
  if (f.coltypes[col] != pushdown::T_INT || f.nrg == 0 || !zones_bound(f)) return std::nullopt;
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
  if (f.coltypes[col] != pushdown::T_INT || f.nrg == 0 || !zones_bound(f)) return false;
  const size_t nrg = static_cast<size_t>(f.nrg);
  for (size_t g = 0; g < nrg; ++g) {
    const IndexEntry& e = entry(f, g, col);
    if (e.zone != qcolumnar::Zone::integer) return false;
    if (g > 0 && e.imin < entry(f, g - 1, col).imax) return false;
  }
  return true;
}

namespace {

[[noreturn]] void outside(const char* what, int64_t col, size_t ncols) {
  throw IndexError(std::string("qcolumnar: ") + what + " column " + std::to_string(col) + " is outside 0.." +
                   (ncols ? std::to_string(ncols - 1) : std::string("-1")) + " (the table has " +
                   std::to_string(ncols) + " columns)");
}

// A scan of the columns of an NDJSON archive whose records are read (Footer::names),
// as a query of the stored columns: the columns it asks for and tests, as the records'
// columns (stored_column).
struct RecordScan {
  std::vector<size_t> want;  // the answer's columns
  // The stored columns the query of the blocks projects, and where each column of want
  // is among them (SIZE_MAX: a column no structured line holds, a missing value; for
  // a column of an object the template writes, where the cells inside it start).
  std::vector<int64_t> read;
  std::vector<size_t> slot;
  // Per column of want, the object it is made of in the structured rows, or null.
  std::vector<const VerbatimRecords::ObjectColumn*> object;
  bool none_stored = false;  // a matcher tests a column no structured line holds
};

RecordScan record_scan(const Footer& f, std::vector<pushdown::Matcher>& matchers,
                       const std::optional<std::vector<int64_t>>& projection) {
  RecordScan out;
  const size_t n = f.names.size(), nstored = f.records->width - f.records->extra.size();
  if (projection) {
    for (const int64_t c : *projection) {
      if (c < 0 || static_cast<size_t>(c) >= n) outside("projection", c, n);
      out.want.push_back(stored_column(f, static_cast<size_t>(c)));
    }
  } else {
    for (size_t c = 0; c < n; ++c) out.want.push_back(stored_column(f, c));
  }
  for (pushdown::Matcher& m : matchers) {
    if (m.column >= n) outside("predicate", static_cast<int64_t>(m.column), n);
    if (std::binary_search(f.mixed.begin(), f.mixed.end(), m.column))
      throw ValueError(mixed_column_message(f, m.column));
    m.column = stored_column(f, m.column);
    out.none_stored = out.none_stored || m.column >= nstored;
  }
  for (const size_t c : out.want) {
    const VerbatimRecords::ObjectColumn* object = nullptr;
    for (const auto& o : f.records->objects)
      if (o.column == c) object = &o;
    out.object.push_back(object);
    if (object) {
      out.slot.push_back(out.read.size());
      for (size_t k = 0; k + 1 < object->pieces.size(); ++k)
        out.read.push_back(static_cast<int64_t>(object->first + k));
      continue;
    }
    out.slot.push_back(c < nstored ? out.read.size() : SIZE_MAX);
    if (c < nstored) out.read.push_back(static_cast<int64_t>(c));
  }
  // Columns none of which the blocks hold still have a cell in every structured row:
  // one stored column is read to count the rows.
  if (out.read.empty() && !out.want.empty() && nstored > 0)
    out.read.push_back(matchers.empty() ? 0 : static_cast<int64_t>(matchers.front().column));
  return out;
}

// The answer of the query of the blocks, r, as the answer of the scan: its rows' cells
// for the columns of want, a missing value where no structured line holds the column,
// an object's text made of the cells inside it.
void widen(const RecordScan& scan, qcolumnar::QueryResult& r) {
  const size_t width = scan.read.size();
  if (width > 0 && scan.slot.size() > 0) {
    const size_t rows = r.cells.size() / width;
    std::vector<std::string_view> cells;
    cells.reserve(rows * scan.slot.size());
    for (size_t row = 0; row < rows; ++row) {
      const std::string_view* read = r.cells.data() + row * width;
      for (size_t k = 0; k < scan.slot.size(); ++k) {
        if (const VerbatimRecords::ObjectColumn* object = scan.object[k]) {
          std::string& text = r.values.emplace_back(object->pieces[0]);
          for (size_t i = 1; i < object->pieces.size(); ++i)
            text.append(read[scan.slot[k] + i - 1]).append(object->pieces[i]);
          cells.push_back(text);
        } else {
          cells.push_back(scan.slot[k] == SIZE_MAX ? std::string_view() : read[scan.slot[k]]);
        }
      }
    }
    r.cells = std::move(cells);
  }
  r.projection = scan.want;
}

// What run gives, its errors in the qjson codec's words ("qjson: ", "qjson index: ");
// errors of the fetch (the reader's own) pass unchanged.
template <class Run>
qcolumnar::QueryResult in_own_words(Run&& run) {
  try {
    return run();
  } catch (const IndexError& e) {
    const std::string msg = qjson::own_message(e.what());
    if (msg == e.what()) throw;
    throw IndexError(msg);
  } catch (const ValueError& e) {
    const std::string msg = qjson::own_message(e.what());
    if (msg == e.what()) throw;
    throw ValueError(msg);
  }
}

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
  if (!lines->absorbed.empty()) req.skip_rows = &lines->absorbed;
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

// The structured lines of the row groups of window: rg lines a group, the last window
// with every place after them.
LineWindow window_lines(const Footer& f, const qcolumnar::GroupWindow& window) {
  LineWindow lines;
  if (window.whole()) return lines;
  const u128 rg = f.rg;
  const u128 first = static_cast<u128>(window.first) * rg, end = static_cast<u128>(window.end) * rg;
  lines.first = first > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(first);
  if (window.end < f.nrg && end <= UINT64_MAX) lines.end = static_cast<uint64_t>(end);
  return lines;
}

}  // namespace

qcolumnar::QueryResult run_scan(const Footer& f, const QueryStreams& s, std::vector<pushdown::Matcher> matchers,
                                std::optional<std::vector<int64_t>> projection, int64_t workers,
                                uint64_t max_block_out, const qcolumnar::BlockFetch* fetch, bool header_is_row,
                                const std::shared_ptr<const VerbatimRecords>& lines,
                                const qcolumnar::GroupWindow& window) {
  // Every record is answered, or none is: records that cannot be read as rows of the
  // table (a CSV line of another number of fields, an NDJSON line that is no object)
  // refuse the scan, naming how many, in every front end. A scan in which every line
  // is a row of its own fields (lines) reads them all.
  if (!lines && f.not_searched > 0) throw ValueError(unread_records_message(f.not_searched));
  qcolumnar::QueryRequest req;
  req.header_is_row = header_is_row || lines;
  req.meta = f.query_meta;
  req.index = s.index;
  req.blocks = s.blocks;
  req.bloom = s.bloom;
  req.not_searched = lines ? 0 : f.not_searched;
  req.json_values = f.kind == Kind::qjson;
  // An answer compares a column's cells as values of the type the archive records for
  // it: a cell that is none means the record is damaged, which the answer says.
  if (f.recorded && !header_is_row && !lines)
    req.fits = [&recorded = *f.recorded](size_t col, std::string_view value) {
      return col >= recorded.size() || arrow_export::fits_type(recorded[col].type, value);
    };
  if (lines) {
    req.matchers = std::move(matchers);
    req.projection = projection;
    return scan_lines(f, std::move(req), projection, workers, max_block_out, fetch, lines);
  }
  req.window = window;
  const LineWindow lines_of_window = window_lines(f, window);
  // Records of the verbatim lines join a filtered answer in their places.
  req.row_numbers = f.records && f.records->size() > 0 && !matchers.empty();
  if (f.records) req.skip_rows = &f.records->absorbed;
  const bool blank_rows = !header_is_row && matchers.empty();
  std::optional<RecordScan> columns;
  auto run = [&] {
    if (!f.names.empty()) {
      columns = record_scan(f, matchers, projection);
      req.projection = columns->read;
    } else {
      req.projection = std::move(projection);
    }
    req.matchers = std::move(matchers);
    qcolumnar::QueryResult r;
    if (columns && columns->none_stored) {
      // No structured row holds a value the matchers test: no block is read.
      r.stats.total_groups = r.stats.groups_skipped = f.nrg;
      r.stats.total_block_bytes = s.blocks ? s.blocks->size() : 0;
    } else {
      r = qcolumnar::run_query(req, workers, max_block_out, fetch);
    }
    if (columns) widen(*columns, r);
    if (blank_rows) add_blank_rows(f, f.cells.header, r, lines_of_window);
    if (f.records) {
      add_verbatim_records(*f.records, req.matchers, f.cells.header && !header_is_row, r, false, lines_of_window);
      r.held = f.records;
    }
    r.stats.unchecked = f.unchecked;
    return r;
  };
  if (f.kind == Kind::qcolumnar) return run();
  return in_own_words(run);
}

namespace {

// Gives see() the value of column col of every record kept verbatim, then (with blocks)
// of every row of its stored blocks (a stored column's cells, one block at a time),
// until see() returns false. False when see() did.
template <class See>
bool each_json_value(const Footer& f, const QueryStreams& s, size_t col, uint64_t max_block_out,
                     const qcolumnar::BlockFetch* fetch, bool blocks, See&& see) {
  const size_t c = stored_column(f, col);
  if (f.records)
    for (size_t k = 0; k < f.records->size(); ++k)
      if (!see(f.records->cell(k, c))) return false;
  const size_t nstored = f.records ? f.records->width - f.records->extra.size() : columns(f);
  if (!blocks || c >= nstored) return true;
  const size_t ncols = static_cast<size_t>(f.ncols);
  std::vector<std::string_view> cells;
  for (size_t at = c; at < f.entries.size(); at += ncols) {
    const IndexEntry& e = f.entries[at];
    const std::string stored = fetch ? (*fetch)(e.off, e.clen) : s.blocks ? blocks_in(*s.blocks)(e) : std::string();
    const std::string payload = qcolumnar::block_decompress(stored, max_block_out);
    qcolumnar::payload_cells(payload, cells);
    for (const std::string_view cell : cells)
      if (!see(cell)) return false;
  }
  return true;
}

}  // namespace

bool json_text_column(const Footer& f, const QueryStreams& s, size_t col, uint64_t max_block_out,
                      const qcolumnar::BlockFetch* fetch) {
  if (f.kind != Kind::qjson) return false;
  if (std::binary_search(f.mixed.begin(), f.mixed.end(), col)) return true;
  json::KindTally kinds;
  // An integer column holds numbers alone; a decimal one may hold strings that spell
  // numbers ("2.5" in quotes), which are read as any text column's.
  const bool integers = f.coltypes[col] == pushdown::T_INT;
  if (integers) kinds.add(json::JsonKind::number);
  each_json_value(f, s, col, max_block_out, fetch, !integers, [&](std::string_view cell) {
    kinds.add(cell);
    return !kinds.json();
  });
  return kinds.json();
}

namespace {

// The most row groups a reading of one column in the order of the file holds at once.
constexpr size_t kWindowGroups = 16;
// The share of the memory budget the cells of one window may take.
constexpr uint64_t kWindowShare = 8;
// What a cell of a window holds beside its text: its view in the scan's answer.
constexpr uint64_t kCellView = sizeof(std::string_view);

// Gives see() the values of column col as run_scan answers them, in the order of the
// file, until see() returns false (each_column_window). False when see() did.
template <class See>
bool each_value_in_order(const Footer& f, const QueryStreams& s, size_t col, int64_t workers,
                         uint64_t max_block_out, const qcolumnar::BlockFetch* fetch, See&& see) {
  return each_column_window(f, s, col, workers, max_block_out, fetch, [&](const std::vector<std::string_view>& cells) {
    for (const std::string_view cell : cells)
      if (!see(cell)) return false;
    return true;
  });
}

}  // namespace

namespace {

// What the cells of an answer hold: their texts and their views.
uint64_t held_by(const qcolumnar::QueryResult& r) {
  uint64_t held = 0;
  for (const std::string_view cell : r.cells) held += cell.size() + kCellView;
  return held;
}

}  // namespace

ScanWindows::ScanWindows(const Footer& f, const QueryStreams& s, std::vector<pushdown::Matcher> matchers,
                         std::optional<std::vector<int64_t>> projection, int64_t workers, uint64_t max_block_out,
                         const qcolumnar::BlockFetch* fetch, bool records)
    : f_(f),
      s_(s),
      matchers_(std::move(matchers)),
      projection_(std::move(projection)),
      workers_(workers),
      max_block_out_(max_block_out),
      fetch_(fetch),
      nrg_(f.nrg > SIZE_MAX / 4 ? SIZE_MAX / 4 : static_cast<size_t>(f.nrg)),
      room_(std::max<uint64_t>(memory_budget() / kWindowShare, 1)),
      records_(records) {
  stats_.total_groups = f.nrg;
}

std::optional<qcolumnar::QueryResult> ScanWindows::next() {
  if (done_) return std::nullopt;
  qcolumnar::GroupWindow window;
  window.first = first_;
  window.end = first_ + width_ >= nrg_ ? SIZE_MAX : first_ + width_;
  qcolumnar::QueryResult r =
      records_ ? scan_records(f_, s_, matchers_, workers_, max_block_out_, fetch_, window)
               : run_scan(f_, s_, matchers_, projection_, workers_, max_block_out_, fetch_, false, nullptr, window);
  pushdown::add_window(stats_, r.stats);
  stats_.total_block_bytes = r.stats.total_block_bytes;
  stats_.groups_skipped = stats_.total_groups - stats_.groups_scanned;
  first_ += width_;
  done_ = first_ >= nrg_;
  // Twice as many groups as before, as long as that many hold no more than the room
  // the groups read so far tell.
  const uint64_t per_group = held_by(r) / std::max<size_t>(width_, 1) + 1;
  width_ = std::clamp<size_t>(static_cast<size_t>(std::min<uint64_t>(room_ / per_group, kWindowGroups)), 1,
                              std::min(width_ * 2, kWindowGroups));
  return r;
}

bool each_column_window(const Footer& f, const QueryStreams& s, size_t col, int64_t workers, uint64_t max_block_out,
                        const qcolumnar::BlockFetch* fetch,
                        const std::function<bool(const std::vector<std::string_view>&)>& see) {
  ScanWindows windows(f, s, {}, std::vector<int64_t>{static_cast<int64_t>(col)}, workers, max_block_out, fetch);
  while (std::optional<qcolumnar::QueryResult> r = windows.next())
    if (!see(r->cells)) return false;
  return true;
}

std::optional<pushdown::TemporalType> json_temporal_column(const Footer& f, const QueryStreams& s, size_t col,
                                                           uint64_t max_block_out, int64_t workers,
                                                           const qcolumnar::BlockFetch* fetch) {
  if (f.kind == Kind::qcolumnar) {
    if (col < f.coltypes.size() && f.coltypes[col] != pushdown::T_TEXT) return std::nullopt;
    if (f.recorded) return (*f.recorded)[col].moments;
    // A table's column, typed as the exports type it (arrow_export::EngineTyping): its
    // values in the order of the file, each on the line after the header and the rows
    // before it.
    const bool values = f.cells.csv_values;
    pushdown::CsvTemporalTyping typing;
    uint64_t line = 0;
    each_value_in_order(f, s, col, workers, max_block_out, fetch, [&](std::string_view cell) {
      ++line;
      if (cell.empty()) return true;
      const std::string_view v = values ? cell : pushdown::unquote(cell);
      typing.add(v, line);
      return typing.possible();
    });
    return typing.type();
  }
  if (f.kind != Kind::qjson || std::binary_search(f.mixed.begin(), f.mixed.end(), col)) return std::nullopt;
  // Numbers are stored in integer and decimal columns, strings in text columns.
  if (f.coltypes[col] != pushdown::T_TEXT) return std::nullopt;
  std::string scratch;
  // Whether each value of cells, in turn, may be a date or timestamp of one type.
  auto strings = [&](pushdown::TemporalTyping& typing) {
    return [&](std::string_view cell) {
      const json::JsonKind kind = json::json_kind(cell);
      if (kind == json::JsonKind::null) return true;
      if (kind != json::JsonKind::string) return false;
      typing.add(json::json_value(cell, scratch));
      return typing.possible();
    };
  };
  // Whether a type is possible does not hang on the order of the values: the records
  // kept verbatim, already in memory, may rule out every type before a block is read.
  // Where some records could not be read, the scan refuses the column; the stored values
  // are tried first too, so that it is refused only when the values read have a type.
  const bool unread = f.not_searched > 0;
  pushdown::TemporalTyping possible;
  if (!each_json_value(f, s, col, max_block_out, fetch, unread, strings(possible)) || (unread && !possible.type()))
    return std::nullopt;
  // The type (the format of the first value) in the order of the file, read once.
  pushdown::TemporalTyping typing;
  if (!each_value_in_order(f, s, col, workers, max_block_out, fetch, strings(typing))) return std::nullopt;
  return typing.type();
}

bool boolean_column(const Footer& f, const QueryStreams& s, size_t col, uint64_t max_block_out,
                    const qcolumnar::BlockFetch* fetch) {
  if (col < f.coltypes.size() && f.coltypes[col] != pushdown::T_TEXT) return false;
  if (std::binary_search(f.mixed.begin(), f.mixed.end(), col)) return false;
  if (f.kind == Kind::qcolumnar && f.recorded) return (*f.recorded)[col].truths;
  const bool json = f.kind == Kind::qjson, values = f.cells.csv_values;
  bool any = false;
  const bool truths = each_value_in_order(f, s, col, 1, max_block_out, fetch, [&](std::string_view cell) {
    if (json) {
      const json::JsonKind kind = json::json_kind(cell);
      if (kind == json::JsonKind::null) return true;
      if (kind != json::JsonKind::boolean) return false;
    } else {
      if (cell.empty()) return true;
      if (!pushdown::engine_boolean(values ? cell : pushdown::unquote(cell))) return false;
    }
    any = true;
    return true;
  });
  return truths && any;
}

namespace {

// scan_records of a table (codec 7): run_scan's rows without a projection, each row's
// stored cells joined by the delimiter.
qcolumnar::QueryResult table_records(const Footer& f, const QueryStreams& s, std::vector<pushdown::Matcher> matchers,
                                     int64_t workers, uint64_t max_block_out, const qcolumnar::BlockFetch* fetch,
                                     const qcolumnar::GroupWindow& window) {
  if (f.not_searched > 0) throw ValueError(unread_records_message(f.not_searched));
  const qcolumnar::Meta meta = qcolumnar::parse_meta(f.query_meta);
  const size_t ncols = columns(f);
  qcolumnar::QueryRequest req;
  req.meta = f.query_meta;
  req.index = s.index;
  req.blocks = s.blocks;
  req.bloom = s.bloom;
  req.window = window;
  req.stored_cells = true;
  if (f.recorded)
    req.fits = [&recorded = *f.recorded](size_t col, std::string_view value) {
      return col >= recorded.size() || arrow_export::fits_type(recorded[col].type, value);
    };
  req.row_numbers = f.records && f.records->size() > 0 && !matchers.empty();
  if (f.records) req.skip_rows = &f.records->absorbed;
  req.projection.emplace();
  for (size_t c = 0; c < ncols; ++c) req.projection->push_back(static_cast<int64_t>(c));
  const bool blank_rows = matchers.empty();
  req.matchers = std::move(matchers);
  qcolumnar::QueryResult r = qcolumnar::run_query(req, workers, max_block_out, fetch);
  // Each structured row is its record: its cells as stored, joined by the delimiter.
  const size_t rows = ncols ? r.cells.size() / ncols : 0;
  std::vector<std::string_view> records;
  records.reserve(rows);
  for (size_t row = 0; row < rows; ++row) {
    std::string& text = r.values.emplace_back();
    for (size_t c = 0; c < ncols; ++c) {
      if (c) text.append(meta.delim);
      text.append(r.cells[row * ncols + c]);
    }
    records.push_back(text);
  }
  r.cells = std::move(records);
  r.projection.assign(1, VerbatimRecords::kRecord);
  const LineWindow lines_of_window = window_lines(f, window);
  // A blank row of a table of one column is a blank line.
  if (blank_rows) add_blank_rows(f, f.cells.header, r, lines_of_window, true);
  if (f.records) {
    add_verbatim_records(*f.records, req.matchers, f.cells.header, r, false, lines_of_window);
    r.held = f.records;
  }
  r.stats.unchecked = f.unchecked;
  return r;
}

}  // namespace

qcolumnar::QueryResult scan_records(const Footer& f, const QueryStreams& s, std::vector<pushdown::Matcher> matchers,
                                    int64_t workers, uint64_t max_block_out, const qcolumnar::BlockFetch* fetch,
                                    const qcolumnar::GroupWindow& window) {
  if (f.kind == Kind::qcolumnar) return table_records(f, s, std::move(matchers), workers, max_block_out, fetch, window);
  if (f.kind != Kind::qjson) throw ValueError("only NDJSON records are answered as the file holds them");
  if (f.not_searched > 0) throw ValueError(unread_records_message(f.not_searched));
  const size_t nstored = f.records ? f.records->width - f.records->extra.size() : columns(f);
  if (f.segments.size() != nstored + 1) throw ValueError("qjson: the template does not fit the columns");
  bool none_stored = false;
  if (!f.names.empty()) {
    for (pushdown::Matcher& m : matchers) {
      if (m.column >= f.names.size()) outside("predicate", static_cast<int64_t>(m.column), f.names.size());
      if (std::binary_search(f.mixed.begin(), f.mixed.end(), m.column))
        throw ValueError(mixed_column_message(f, m.column));
      m.column = stored_column(f, m.column);
      none_stored = none_stored || m.column >= nstored;
    }
  }
  qcolumnar::QueryRequest req;
  req.meta = f.query_meta;
  req.index = s.index;
  req.blocks = s.blocks;
  req.json_values = true;
  req.window = window;
  req.row_numbers = f.records && f.records->size() > 0 && !matchers.empty();
  if (f.records) req.skip_rows = &f.records->absorbed;
  req.projection.emplace();
  for (size_t c = 0; c < nstored; ++c) req.projection->push_back(static_cast<int64_t>(c));
  req.matchers = matchers;
  return in_own_words([&] {
    qcolumnar::QueryResult r;
    if (none_stored) {
      r.stats.total_groups = r.stats.groups_skipped = f.nrg;
      r.stats.total_block_bytes = s.blocks ? s.blocks->size() : 0;
    } else {
      r = qcolumnar::run_query(req, workers, max_block_out, fetch);
    }
    // Each structured row is the line its template and cells make.
    const size_t rows = nstored ? r.cells.size() / nstored : static_cast<size_t>(r.nrows);
    std::vector<std::string_view> cells;
    cells.reserve(rows);
    for (size_t row = 0; row < rows; ++row) {
      std::string& line = r.values.emplace_back(f.segments[0]);
      for (size_t c = 0; c < nstored; ++c) line.append(r.cells[row * nstored + c]).append(f.segments[c + 1]);
      cells.push_back(record_text(line));
    }
    r.cells = std::move(cells);
    r.projection.assign(1, VerbatimRecords::kRecord);
    if (f.records) {
      add_verbatim_records(*f.records, matchers, false, r, false, window_lines(f, window));
      r.held = f.records;
    }
    r.stats.unchecked = f.unchecked;
    return r;
  });
}

std::shared_ptr<const VerbatimRecords> line_records_of(const Footer& f, std::string_view row_modes,
                                                       std::string_view verbatim) {
  if (f.kind != Kind::qcolumnar || f.verbatim_lines == 0) return std::make_shared<VerbatimRecords>();
  return line_records(row_modes, verbatim, qcolumnar::parse_meta(f.query_meta).delim, f.cells);
}

std::shared_ptr<const VerbatimRecords> segment_records_of(const Footer& f, std::string_view row_modes,
                                                          std::string_view verbatim, std::string_view index,
                                                          const qcolumnar::LineRanges& cuts, const BlockBytes& block,
                                                          uint64_t max_block_out) {
  if (f.kind != Kind::qcolumnar) return std::make_shared<VerbatimRecords>();
  const qcolumnar::Meta m = qcolumnar::parse_meta(f.query_meta);
  StructuredLines lines(m, index, block, max_block_out);
  const StructuredLine line = [&](uint64_t k, bool whole) { return lines.line(k, whole); };
  return segment_records(row_modes, verbatim, m.delim, f.cells, cuts, line);
}

std::optional<std::string> header_record(const Footer& f, const BlockBytes& block, uint64_t max_block_out) {
  if (f.kind != Kind::qcolumnar || !f.cells.csv_values || !f.cells.header || f.nrg == 0) return std::nullopt;
  // A header row whose field holds a line break is read whole with the verbatim lines.
  if (f.records && f.records->header_text) return std::string(*f.records->header_text);
  const size_t ncols = static_cast<size_t>(f.ncols);
  const std::string delim = qcolumnar::parse_meta(f.query_meta).delim;
  std::string text;
  for (size_t c = 0; c < ncols; ++c) {
    const std::string payload = qcolumnar::block_decompress(block(f.entries[c]), max_block_out);
    if (c) text.append(delim);
    text.append(qcolumnar::PayloadWalker(payload, f.cells.records).cell(0));
  }
  return text;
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
    // The first cell: in a table of records it ends at the first "\n" outside quotes.
    const std::string_view cell = qcolumnar::PayloadWalker(text, f.cells.records).cell(0);
    names.push_back(f.cells.header ? qcolumnar::header_value(cell, c, ncols, f.cells.quotes) : std::string(cell));
  }
  return names;
}

}  // namespace qz7::readers

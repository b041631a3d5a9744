#include "codecs/qcolumnar/encoder.h"

#include <unordered_map>
#include <utility>

#include "codecs/qcolumnar/cells.h"
#include "codecs/qcolumnar/header_rule.h"
#include "codecs/qcolumnar/line_reader.h"
#include "codecs/qcolumnar/table_writer.h"
#include "framework/support/errors.h"

namespace qz7::qcolumnar {
namespace {

// Line tallies per cell count; the modal count is the most frequent, the one seen
// first among equals.
class CountTally {
 public:
  void add(size_t count) {
    auto [it, fresh] = slot_.try_emplace(count, tallies_.size());
    if (fresh) tallies_.emplace_back(count, 0);
    ++tallies_[it->second].second;
  }
  size_t modal() const {
    size_t best = 0;
    uint64_t most = 0;
    for (const auto& [count, n] : tallies_) {
      if (n > most) {
        most = n;
        best = count;
      }
    }
    return best;
  }

  // Adds the tallies of other, after this one's.
  void merge(const CountTally& other) {
    for (const auto& [count, n] : other.tallies_) {
      auto [it, fresh] = slot_.try_emplace(count, tallies_.size());
      if (fresh) tallies_.emplace_back(count, 0);
      tallies_[it->second].second += n;
    }
  }
  void clear() {
    slot_.clear();
    tallies_.clear();
  }
  bool empty() const { return tallies_.empty(); }

 private:
  std::unordered_map<size_t, size_t> slot_;
  std::vector<std::pair<size_t, uint64_t>> tallies_;  // first-seen order
};

// Whether a line is blank (empty, or the CR of a CR LF line end alone): such a line is
// no row, as a SQL engine's CSV reader skips it, and is kept verbatim whatever the
// column count.
bool blank_line(std::string_view line) { return line.empty() || line == "\r"; }

// The table's records per number of fields, fed its lines in order; the column count
// is the modal one. A blank line is no record. With quotes, a record is what RFC 4180
// reads: one whose quoted field holds a line break counts once, with the fields of all
// its lines, so the column count is the records' whatever share of them span lines. A
// quoted field still open at the end closes no record: its lines count one by one, as
// the lines of such a field are kept (each read on its own). Without
// EncodeOptions::count_records, lines are counted instead.
class RecordTally {
 public:
  RecordTally(std::string_view delim, const EncodeOptions& o)
      : delim_(delim), quoted_(o.csv_fields), records_(o.count_records) {}
  void add(std::string_view line) {
    if (!records_) {
      if (!blank_line(line)) tally_.add(count_cells(line, delim_, quoted_));
      return;
    }
    if (!quoted_) {
      if (!blank_line(line)) tally_.add(count_cells(line, delim_, false));
      return;
    }
    const bool was_open = open_;
    size_t delims = 0;
    open_ = quote_open_after(line, delim_, open_, &delims);
    if (!was_open && !open_) {
      if (!blank_line(line)) tally_.add(delims + 1);
      return;
    }
    if (!was_open) fields_ = 0;
    fields_ += delims;
    lines_.add(count_cells(line, delim_, true));
    if (!open_) {
      tally_.add(fields_ + 1);
      lines_.clear();
    }
  }
  // The modal count, once every line was added.
  size_t modal() {
    if (open_ && !lines_.empty()) {
      tally_.merge(lines_);
      lines_.clear();
    }
    return tally_.modal();
  }

 private:
  std::string_view delim_;
  bool quoted_, records_;
  bool open_ = false;
  size_t fields_ = 0;   // delimiters of the open record so far
  CountTally tally_;    // closed records
  CountTally lines_;    // the open record's lines, each on its own
};

// Types the cells of structured rows, the header row left out, by their values.
class ValueTyper {
 public:
  ValueTyper(size_t ncols, CellRule values) : typer_(ncols), values_(values) {}
  void add(const std::vector<std::string_view>& cells) {
    for (size_t c = 0; c < cells.size(); ++c)
      typer_.add(c, cell_value(values_, cells[c], c + 1 == cells.size(), scratch_));
  }
  std::vector<uint8_t> types() const { return typer_.types(); }

 private:
  ColumnTyper typer_;
  CellRule values_;
  std::string scratch_;
};

// The typing of a table's structured rows and the header decision (EncodeOptions::
// header): the first line, when it is structured, is held back until the rows after it
// have typed the columns; it is the header row when the option names it so or, with
// detect, when the header rule says so (header_rule.h), and a data row otherwise.
class RowTyping {
 public:
  RowTyping(const EncodeOptions& o, size_t ncols)
      : o_(o),
        values_{.csv_values = true, .quotes = o.csv_fields},
        typer_(ncols, values_),
        sniffer_(ncols, o.csv_fields) {}

  // The cells of the first line, when it is structured.
  void first_line(const std::vector<std::string_view>& cells) {
    first_ = true;
    first_cells_.assign(cells.begin(), cells.end());
    if (o_.header == EncodeOptions::Header::detect) sniffer_.first_line(cells);
  }
  // The cells of every other structured row, in order.
  void add(const std::vector<std::string_view>& cells) {
    typer_.add(cells);
    if (o_.header == EncodeOptions::Header::detect && first_) sniffer_.add(cells);
  }
  // Decides; the column types and the cell rule follow. REQUIRES: called once, last.
  CellRule finish() {
    CellRule rule = values_;
    using Header = EncodeOptions::Header;
    rule.header =
        first_ && (o_.header == Header::first_line || (o_.header == Header::detect && sniffer_.is_header()));
    if (first_ && !rule.header) typer_.add(first_cells_);
    return rule;
  }
  std::vector<uint8_t> types() const { return typer_.types(); }

 private:
  const EncodeOptions& o_;
  const CellRule values_;  // how cells are read (the header flag is decided last)
  ValueTyper typer_;
  HeaderSniffer sniffer_;
  bool first_ = false;
  std::vector<std::string_view> first_cells_;  // views into the first line, which stays alive
};

// The streams and counts once every row is written.
EncodeResult assemble(const EncodeOptions& o, uint64_t nlines, bool trailing, const std::vector<uint8_t>& coltypes,
                      CellRule cells, uint64_t n_struct, uint64_t n_verbatim, std::string row_modes,
                      std::string verbatim, TableWriter& writer) {
  EncodeResult r;
  r.rows = nlines;
  r.structured = n_struct;
  r.verbatim = n_verbatim;
  r.columns = coltypes.size();
  r.row_groups = group_count(n_struct, o.row_group);
  r.row_group = o.row_group;
  r.streams.put("meta", write_meta(nlines, trailing, o.delim, coltypes.size(), o.row_group, n_struct, r.row_groups,
                                   coltypes, cells));
  r.streams.put("row_modes", std::move(row_modes));
  r.streams.put("verbatim", std::move(verbatim));
  r.streams.put("index", std::move(writer.index));
  r.streams.put("blocks", "");
  r.blocks = std::move(writer.blocks);
  if (o.bloom) {
    std::string bloom = writer.bloom_stream();
    if (!bloom.empty()) r.streams.put("bloom", std::move(bloom));
  }
  return r;
}

[[noreturn]] void file_changed() { throw ValueError("qcolumnar: input file changed during the encode"); }

}  // namespace

uint64_t bounded_row_group(const EncodeOptions& o, uint64_t longest) {
  if (o.group_bytes == 0) return o.row_group;
  if (longest >= o.group_bytes)
    throw HeldPastLimit("a line of " + std::to_string(longest) + " bytes does not fit the room for a row group (" +
                        std::to_string(o.group_bytes) + " bytes)");
  const uint64_t rows = o.group_bytes / (longest + 1);
  return rows < 1 ? 1 : rows < o.row_group ? rows : o.row_group;
}

void check_held(const EncodeOptions& o, uint64_t held, const char* codec) {
  if (o.side_limit && held > o.side_limit)
    throw HeldPastLimit(std::string(codec) + ": the lines that are no rows of the table and the row modes take " +
                        std::to_string(held) + " bytes, more than the " + std::to_string(o.side_limit) +
                        " bytes the budget leaves them");
}

StreamSet EncodeResult::joined() && {
  StreamSet out = std::move(streams);
  out.put("blocks", blocks.take());
  return out;
}

EncodeResult encode_lines(const std::vector<std::string_view>& lines, bool trailing, const EncodeOptions& o) {
  const std::string_view delim = o.delim;
  const bool quoted = o.csv_fields;
  RecordTally tally(delim, o);
  std::vector<size_t> counts(lines.size());
  RecordRuns runs(delim);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (quoted) runs.add(lines[i]);
    tally.add(lines[i]);
    if (blank_line(lines[i])) continue;  // count 0: never structured
    counts[i] = count_cells(lines[i], delim, quoted);
  }
  const size_t ncols = tally.modal();
  // The lines of a record that takes several lines are kept verbatim, whole.
  RecordRuns::Cursor in_run(runs);
  for (size_t i = 0; i < lines.size() && !runs.empty(); ++i)
    if (in_run.in_run(i)) counts[i] = SIZE_MAX;

  RowTyping typing(o, ncols);
  std::vector<std::string_view> cells;
  uint64_t n_struct = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (ncols == 0 || counts[i] != ncols) continue;
    ++n_struct;
    split_cells(lines[i], delim, quoted, cells);
    if (i == 0) {
      typing.first_line(cells);
    } else {
      typing.add(cells);
    }
  }
  const CellRule rule = typing.finish();
  const std::vector<uint8_t> coltypes = typing.types();

  TableWriter writer(coltypes, o, static_cast<u128>(group_count(n_struct, o.row_group)) * ncols, rule);
  std::string row_modes(lines.size(), '\0');
  std::string verbatim;
  uint64_t n_verbatim = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (ncols > 0 && counts[i] == ncols) {
      row_modes[i] = '\x01';
      split_cells(lines[i], delim, quoted, cells);
      writer.add_row(cells);
    } else {
      add_verbatim(verbatim, n_verbatim, lines[i]);
    }
  }
  writer.finish();
  return assemble(o, lines.size(), trailing, coltypes, rule, n_struct, n_verbatim, std::move(row_modes),
                  std::move(verbatim), writer);
}

EncodeResult encode_file_streaming(const std::string& path, const EncodeOptions& options) {
  const std::string_view delim = options.delim;
  const bool quoted = options.csv_fields;
  const FileShape shape = probe_file(path, false);

  RecordTally tally(delim, options);
  uint64_t lines_seen = 0, longest = 0;
  RecordRuns runs(delim);
  for_each_line(path, shape, [&](std::string_view line) {
    if (quoted) runs.add(line);
    tally.add(line);
    if (line.size() > longest) longest = line.size();
    ++lines_seen;
  }, file_changed);
  const size_t ncols = tally.modal();
  EncodeOptions o = options;  // the writer keeps a reference: lives to the end
  o.row_group = bounded_row_group(options, longest);

  RowTyping typing(o, ncols);
  std::string first_line;  // the first line, held while the rows after it are read
  std::vector<std::string_view> cells;
  uint64_t nlines = 0, n_struct = 0, kept_whole = 0;
  RecordRuns::Cursor typing_runs(runs);
  for_each_line(path, shape, [&](std::string_view line) {
    ++nlines;
    if (ncols == 0 || blank_line(line) || typing_runs.in_run(nlines - 1)) {
      kept_whole += line.size() + 1;
      return;
    }
    if (nlines == 1) {
      first_line.assign(line);
      line = first_line;
    }
    split_cells(line, delim, quoted, cells);
    if (cells.size() != ncols) {
      kept_whole += line.size() + 1;
      return;
    }
    ++n_struct;
    if (nlines == 1) {
      typing.first_line(cells);
    } else {
      typing.add(cells);
    }
  }, file_changed);
  if (nlines != lines_seen) file_changed();
  check_held(o, kept_whole + nlines, "qcolumnar");
  const CellRule rule = typing.finish();
  const std::vector<uint8_t> coltypes = typing.types();
  TableWriter writer(coltypes, o, static_cast<u128>(group_count(n_struct, o.row_group)) * ncols, rule);
  std::string row_modes;
  row_modes.reserve(static_cast<size_t>(nlines));
  std::string verbatim;
  uint64_t n_verbatim = 0, rows = 0, structured = 0;
  RecordRuns::Cursor writing_runs(runs);
  try {
    for_each_line(path, shape, [&](std::string_view line) {
      ++rows;
      const bool candidate = ncols > 0 && !blank_line(line) && !writing_runs.in_run(rows - 1);
      if (candidate) split_cells(line, delim, quoted, cells);
      if (candidate && cells.size() == ncols) {
        if (++structured > n_struct) file_changed();
        row_modes.push_back('\x01');
        writer.add_row(cells);
      } else {
        row_modes.push_back('\x00');
        add_verbatim(verbatim, n_verbatim, line);
        check_held(o, row_modes.size() + verbatim.size(), "qcolumnar");
      }
    }, file_changed);
    if (rows != nlines || structured != n_struct) file_changed();
    writer.finish();
  } catch (const CellTypeMismatch&) {
    file_changed();
  }
  return assemble(o, nlines, shape.trailing, coltypes, rule, n_struct, n_verbatim, std::move(row_modes),
                  std::move(verbatim), writer);
}

}  // namespace qz7::qcolumnar

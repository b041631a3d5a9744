#include "codecs/qcolumnar/encoder.h"

#include <unordered_map>
#include <utility>

#include "codecs/qcolumnar/cells.h"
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

 private:
  std::unordered_map<size_t, size_t> slot_;
  std::vector<std::pair<size_t, uint64_t>> tallies_;  // first-seen order
};

// Cells are always CSV fields: the quote-aware split.
constexpr bool kQuoteAware = true;

// Types the values of structured rows, the header row left out.
class ValueTyper {
 public:
  explicit ValueTyper(size_t ncols) : typer_(ncols) {}
  void add(const std::vector<std::string_view>& cells) {
    for (size_t c = 0; c < cells.size(); ++c) typer_.add(c, csv_cell_value(cells[c], c + 1 == cells.size(), scratch_));
  }
  std::vector<uint8_t> types() const { return typer_.types(); }

 private:
  ColumnTyper typer_;
  std::string scratch_;
};

// Whether a table's first line, cut into cells, is its header row (EncodeOptions::header):
// the line is structured (ncols cells) and, unless the option names it the header,
// a second line follows and the values look like names.
bool is_header(const EncodeOptions& o, const std::vector<std::string_view>& cells, size_t ncols, bool second_line) {
  using Header = EncodeOptions::Header;
  if (o.header == Header::none || ncols == 0 || cells.size() != ncols) return false;
  if (o.header == Header::first_line) return true;
  if (!second_line) return false;
  std::vector<std::string> undone(ncols);
  std::vector<std::string_view> values(ncols);
  for (size_t c = 0; c < ncols; ++c) values[c] = csv_cell_value(cells[c], c + 1 == ncols, undone[c]);
  return looks_like_header(values);
}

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

StreamSet EncodeResult::joined() && {
  StreamSet out = std::move(streams);
  out.put("blocks", blocks.take());
  return out;
}

EncodeResult encode_lines(const std::vector<std::string_view>& lines, bool trailing, const EncodeOptions& o) {
  const std::string_view delim = o.delim;
  CountTally tally;
  std::vector<size_t> counts(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    counts[i] = count_cells(lines[i], delim, kQuoteAware);
    tally.add(counts[i]);
  }
  const size_t ncols = tally.modal();

  CellRule rule;
  rule.csv_values = true;
  ValueTyper typer(ncols);
  std::vector<std::string_view> cells;
  uint64_t n_struct = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (ncols == 0 || counts[i] != ncols) continue;
    ++n_struct;
    split_cells(lines[i], delim, kQuoteAware, cells);
    if (i == 0 && is_header(o, cells, ncols, lines.size() > 1)) {
      rule.header = true;
      continue;
    }
    typer.add(cells);
  }
  const std::vector<uint8_t> coltypes = typer.types();

  TableWriter writer(coltypes, o, static_cast<u128>(group_count(n_struct, o.row_group)) * ncols, rule);
  std::string row_modes(lines.size(), '\0');
  std::string verbatim;
  uint64_t n_verbatim = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (ncols > 0 && counts[i] == ncols) {
      row_modes[i] = '\x01';
      split_cells(lines[i], delim, kQuoteAware, cells);
      writer.add_row(cells);
    } else {
      add_verbatim(verbatim, n_verbatim, lines[i]);
    }
  }
  writer.finish();
  return assemble(o, lines.size(), trailing, coltypes, rule, n_struct, n_verbatim, std::move(row_modes),
                  std::move(verbatim), writer);
}

EncodeResult encode_file_streaming(const std::string& path, const EncodeOptions& o) {
  const std::string_view delim = o.delim;
  const FileShape shape = probe_file(path, false);

  CountTally tally;
  uint64_t lines_seen = 0;
  for_each_line(path, shape, [&](std::string_view line) {
    tally.add(count_cells(line, delim, kQuoteAware));
    ++lines_seen;
  }, file_changed);
  const size_t ncols = tally.modal();

  CellRule rule;
  rule.csv_values = true;
  ValueTyper typer(ncols);
  std::vector<std::string_view> cells;
  uint64_t nlines = 0, n_struct = 0;
  for_each_line(path, shape, [&](std::string_view line) {
    ++nlines;
    if (ncols == 0) return;
    split_cells(line, delim, kQuoteAware, cells);
    if (cells.size() != ncols) return;
    ++n_struct;
    if (nlines == 1 && is_header(o, cells, ncols, lines_seen > 1)) {
      rule.header = true;
      return;
    }
    typer.add(cells);
  }, file_changed);
  if (nlines != lines_seen) file_changed();
  const std::vector<uint8_t> coltypes = typer.types();

  TableWriter writer(coltypes, o, static_cast<u128>(group_count(n_struct, o.row_group)) * ncols, rule);
  std::string row_modes;
  row_modes.reserve(static_cast<size_t>(nlines));
  std::string verbatim;
  uint64_t n_verbatim = 0, rows = 0, structured = 0;
  try {
    for_each_line(path, shape, [&](std::string_view line) {
      ++rows;
      if (ncols > 0) split_cells(line, delim, kQuoteAware, cells);
      if (ncols > 0 && cells.size() == ncols) {
        if (++structured > n_struct) file_changed();
        row_modes.push_back('\x01');
        writer.add_row(cells);
      } else {
        row_modes.push_back('\x00');
        add_verbatim(verbatim, n_verbatim, line);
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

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

// The streams and counts once every row is written.
EncodeResult assemble(const EncodeOptions& o, uint64_t nlines, bool trailing, const std::vector<uint8_t>& coltypes,
                      uint64_t n_struct, uint64_t n_verbatim, std::string row_modes, std::string verbatim,
                      TableWriter& writer) {
  EncodeResult r;
  r.rows = nlines;
  r.structured = n_struct;
  r.verbatim = n_verbatim;
  r.columns = coltypes.size();
  r.row_groups = group_count(n_struct, o.row_group);
  r.row_group = o.row_group;
  r.streams.put("meta", write_meta(nlines, trailing, o.delim, coltypes.size(), o.row_group, n_struct, r.row_groups,
                                   coltypes));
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
    counts[i] = count_cells(lines[i], delim, o.quote_aware);
    tally.add(counts[i]);
  }
  const size_t ncols = tally.modal();

  ColumnTyper typer(ncols);
  std::vector<std::string_view> cells;
  uint64_t n_struct = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (ncols == 0 || counts[i] != ncols) continue;
    ++n_struct;
    split_cells(lines[i], delim, o.quote_aware, cells);
    for (size_t c = 0; c < ncols; ++c) typer.add(c, cells[c]);
  }
  const std::vector<uint8_t> coltypes = typer.types();

  TableWriter writer(coltypes, o, static_cast<u128>(group_count(n_struct, o.row_group)) * ncols);
  std::string row_modes(lines.size(), '\0');
  std::string verbatim;
  uint64_t n_verbatim = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (ncols > 0 && counts[i] == ncols) {
      row_modes[i] = '\x01';
      split_cells(lines[i], delim, o.quote_aware, cells);
      writer.add_row(cells);
    } else {
      add_verbatim(verbatim, n_verbatim, lines[i]);
    }
  }
  writer.finish();
  return assemble(o, lines.size(), trailing, coltypes, n_struct, n_verbatim, std::move(row_modes),
                  std::move(verbatim), writer);
}

EncodeResult encode_file_streaming(const std::string& path, const EncodeOptions& o) {
  const std::string_view delim = o.delim;
  const FileShape shape = probe_file(path, false);

  CountTally tally;
  uint64_t lines_seen = 0;
  for_each_line(path, shape, [&](std::string_view line) {
    tally.add(count_cells(line, delim, o.quote_aware));
    ++lines_seen;
  }, file_changed);
  const size_t ncols = tally.modal();

  ColumnTyper typer(ncols);
  std::vector<std::string_view> cells;
  uint64_t nlines = 0, n_struct = 0;
  for_each_line(path, shape, [&](std::string_view line) {
    ++nlines;
    if (ncols == 0) return;
    split_cells(line, delim, o.quote_aware, cells);
    if (cells.size() != ncols) return;
    ++n_struct;
    for (size_t c = 0; c < ncols; ++c) typer.add(c, cells[c]);
  }, file_changed);
  if (nlines != lines_seen) file_changed();
  const std::vector<uint8_t> coltypes = typer.types();

  TableWriter writer(coltypes, o, static_cast<u128>(group_count(n_struct, o.row_group)) * ncols);
  std::string row_modes;
  row_modes.reserve(static_cast<size_t>(nlines));
  std::string verbatim;
  uint64_t n_verbatim = 0, rows = 0, structured = 0;
  try {
    for_each_line(path, shape, [&](std::string_view line) {
      ++rows;
      if (ncols > 0) split_cells(line, delim, o.quote_aware, cells);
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
  return assemble(o, nlines, shape.trailing, coltypes, n_struct, n_verbatim, std::move(row_modes), std::move(verbatim),
                  writer);
}

}  // namespace qz7::qcolumnar

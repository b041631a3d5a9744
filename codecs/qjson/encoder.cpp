#include "codecs/qjson/encoder.h"

#include <errno.h>

#include <utility>

#include "codecs/qcolumnar/cells.h"
#include "codecs/qcolumnar/line_reader.h"
#include "codecs/qcolumnar/table_writer.h"
#include "codecs/qjson/layout.h"
#include "codecs/qjson/splitter.h"
#include "codecs/qjson/template_tally.h"

namespace qz7::qjson {
namespace {

// The key of the template of one empty segment: the modal template of no lines.
std::string empty_template_key() {
  std::string key;
  append_template_key(key, {std::string_view()});
  return key;
}

// The streams and counts once every row is written.
EncodeResult assemble(const EncodeOptions& o, uint64_t nlines, bool trailing, const std::string& modal_key,
                      const std::vector<uint8_t>& coltypes, uint64_t n_struct, uint64_t n_verbatim,
                      std::string row_modes, std::string verbatim, qcolumnar::TableWriter& writer) {
  EncodeResult r;
  const std::vector<std::string_view> segments = template_segments(modal_key);
  const size_t ncols = coltypes.size();
  r.rows = nlines;
  r.structured = n_struct;
  r.verbatim = n_verbatim;
  r.columns = ncols;
  r.row_groups = qcolumnar::group_count(n_struct, o.row_group);
  r.row_group = o.row_group;
  r.fields.reserve(ncols);
  for (size_t c = 0; c < ncols; ++c) r.fields.push_back(field_name(segments[c], c));
  r.streams.put("meta", write_meta(nlines, trailing, ncols, o.row_group, n_struct, r.row_groups, coltypes));
  r.streams.put("template", write_texts(segments));
  r.streams.put("paths", write_texts(r.fields));
  r.streams.put("row_modes", std::move(row_modes));
  r.streams.put("verbatim", std::move(verbatim));
  r.streams.put("index", std::move(writer.index));
  r.streams.put("blocks", writer.blocks.take());
  return r;
}

[[noreturn]] void file_changed() { throw ValueError("qjson: input file changed during the encode"); }

}  // namespace

EncodeResult encode_lines(const std::vector<std::string_view>& lines, bool trailing, const EncodeOptions& o) {
  TemplateTally tally;
  std::vector<size_t> template_of(lines.size());
  LineSplit split;
  std::string key;
  for (size_t i = 0; i < lines.size(); ++i) template_of[i] = tally.add(line_template_key(lines[i], split, key));
  const size_t modal = tally.modal();
  const std::string modal_key = modal == SIZE_MAX ? empty_template_key() : tally.key(modal);
  const size_t ncols = template_segments(modal_key).size() - 1;
  auto structured = [&](size_t i) { return ncols > 0 && template_of[i] == modal; };

  qcolumnar::ColumnTyper typer(ncols);
  uint64_t n_struct = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!structured(i)) continue;
    ++n_struct;
    split_line(lines[i], split);
    for (size_t c = 0; c < ncols; ++c) typer.add(c, split.values[c]);
  }
  const std::vector<uint8_t> coltypes = typer.types();

  qcolumnar::TableWriter writer(coltypes, o, static_cast<u128>(qcolumnar::group_count(n_struct, o.row_group)) * ncols);
  std::string row_modes(lines.size(), '\0');
  std::string verbatim;
  uint64_t n_verbatim = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (structured(i)) {
      row_modes[i] = '\x01';
      split_line(lines[i], split);
      writer.add_row(split.values);
    } else {
      qcolumnar::add_verbatim(verbatim, n_verbatim, lines[i]);
    }
  }
  writer.finish();
  return assemble(o, lines.size(), trailing, modal_key, coltypes, n_struct, n_verbatim, std::move(row_modes),
                  std::move(verbatim), writer);
}

namespace {

// The input's size and last byte; a file that cannot be positioned is NotSeekable.
qcolumnar::FileShape probe(const std::string& path) {
  try {
    return qcolumnar::probe_file(path, true);
  } catch (const SysError& e) {
    if (e.err == ESPIPE) throw NotSeekable("File or stream is not seekable.");
    throw;
  }
}

}  // namespace

EncodeResult encode_file_streaming(const std::string& path, const EncodeOptions& o) {
  const qcolumnar::FileShape shape = probe(path);
  LineSplit split;
  std::string key;

  TemplateTally tally;
  uint64_t lines_seen = 0;
  qcolumnar::for_each_line(path, shape, [&](std::string_view line) {
    tally.add(line_template_key(line, split, key));
    ++lines_seen;
  }, file_changed);
  const size_t modal = tally.modal();
  const std::string modal_key = modal == SIZE_MAX ? empty_template_key() : tally.key(modal);
  const size_t ncols = template_segments(modal_key).size() - 1;
  // Cuts line into split, whose values a structured line then gives its row.
  auto structured = [&](std::string_view line) {
    return line_template_key(line, split, key) == modal_key && ncols > 0;
  };

  qcolumnar::ColumnTyper typer(ncols);
  uint64_t nlines = 0, n_struct = 0;
  qcolumnar::for_each_line(path, shape, [&](std::string_view line) {
    ++nlines;
    if (!structured(line)) return;
    ++n_struct;
    for (size_t c = 0; c < ncols; ++c) typer.add(c, split.values[c]);
  }, file_changed);
  if (nlines != lines_seen) file_changed();
  const std::vector<uint8_t> coltypes = typer.types();

  qcolumnar::TableWriter writer(coltypes, o, static_cast<u128>(qcolumnar::group_count(n_struct, o.row_group)) * ncols);
  std::string row_modes;
  row_modes.reserve(static_cast<size_t>(nlines));
  std::string verbatim;
  uint64_t n_verbatim = 0, rows = 0, structured_rows = 0;
  try {
    qcolumnar::for_each_line(path, shape, [&](std::string_view line) {
      if (++rows > nlines) file_changed();
      if (structured(line)) {
        if (++structured_rows > n_struct) file_changed();
        row_modes.push_back('\x01');
        writer.add_row(split.values);
      } else {
        row_modes.push_back('\x00');
        qcolumnar::add_verbatim(verbatim, n_verbatim, line);
      }
    }, file_changed);
    if (rows != nlines || structured_rows != n_struct) file_changed();
    writer.finish();
  } catch (const qcolumnar::CellTypeMismatch&) {
    file_changed();
  }
  return assemble(o, nlines, shape.trailing, modal_key, coltypes, n_struct, n_verbatim, std::move(row_modes),
                  std::move(verbatim), writer);
}

}  // namespace qz7::qjson

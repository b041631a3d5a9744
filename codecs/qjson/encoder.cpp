#include "codecs/qjson/encoder.h"

#include <errno.h>

#include <utility>

#include "codecs/qcolumnar/cells.h"
#include "codecs/qcolumnar/line_reader.h"
#include "codecs/qcolumnar/table_writer.h"
#include "codecs/qjson/layout.h"
#include "codecs/qjson/splitter.h"
#include "codecs/qjson/template_tally.h"
#include "framework/support/interrupt.h"
#include "framework/support/utf8.h"

namespace qz7::qjson {
namespace {

// The key of the template of one empty segment: the modal template of no lines.
std::string empty_template_key() {
  std::string key;
  append_template_key(key, {std::string_view()});
  return key;
}

// The tail of a line's last segment (tail_start).
std::string_view tail_of(const LineSplit& split) {
  const std::string_view last = split.segments.back();
  return last.substr(tail_start(last));
}

// The streams and counts once every row is written. The template's last segment is
// the record key's with the most frequent tail (ends holds no tail when the template
// has no values: its key is the whole segment); the variants' last segments go to
// "tails", when there are any.
EncodeResult assemble(const EncodeOptions& o, uint64_t nlines, bool trailing, const std::string& modal_key,
                      const LineEnds& ends, const std::vector<uint8_t>& coltypes, uint64_t n_struct,
                      uint64_t n_verbatim, std::string row_modes, std::string verbatim,
                      qcolumnar::TableWriter& writer) {
  EncodeResult r;
  const std::vector<std::string_view> keyed = template_segments(modal_key);
  std::vector<std::string> segments(keyed.begin(), keyed.end());
  const std::string head = segments.back();
  segments.back() += ends.own();
  const size_t ncols = coltypes.size();
  r.rows = nlines;
  r.structured = n_struct;
  r.verbatim = n_verbatim;
  r.columns = ncols;
  r.row_groups = qcolumnar::group_count(n_struct, o.row_group);
  r.row_group = o.row_group;
  // Columns are named by their paths; the "paths" stream keeps each column's key.
  std::vector<std::string> keys;
  for (size_t c = 0; c < ncols; ++c) keys.push_back(field_name(segments[c], c));
  r.fields = field_paths(std::vector<std::string_view>(segments.begin(), segments.end()), ncols);
  r.streams.put("meta", write_meta(nlines, trailing, ncols, o.row_group, n_struct, r.row_groups, coltypes, &r.fields));
  r.streams.put("template", write_texts(segments));
  r.streams.put("paths", write_texts(keys));
  r.streams.put("row_modes", std::move(row_modes));
  r.streams.put("verbatim", std::move(verbatim));
  r.streams.put("index", std::move(writer.index));
  r.streams.put("blocks", writer.blocks.take());
  if (!ends.variants().empty()) {
    std::vector<std::string> lasts;
    for (const std::string& tail : ends.variants()) lasts.push_back(head + tail);
    r.streams.put("tails", write_texts(lasts));
  }
  return r;
}

enum class Records { unknown, per_line, in_array };

// Whether a structured line of a template of one value, with only blanks around it,
// is a JSON array whose first element is an object: a document of records on one line.
bool array_of_records(const std::vector<std::string_view>& segments, std::string_view value) {
  auto blank = [](std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; };
  if (segments.size() != 2 || !blank(segments[0]) || !blank(segments[1])) return false;
  if (value.empty() || value[0] != '[') return false;
  const size_t first = value.find_first_not_of(" \t\r", 1);
  return first != std::string_view::npos && value[first] == '{';
}

// Whether a line holds text other than one whole JSON object or array (with blanks
// around it and, as a record of an array, a comma after it): a piece of a JSON
// document written across lines, or no JSON at all. A blank line is none.
bool part_of_a_record(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\r";
  const size_t first = line.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return false;
  std::string_view v = line.substr(first, line.find_last_not_of(kBlanks) + 1 - first);
  if (v.back() == ',') v = v.substr(0, v.find_last_not_of(kBlanks, v.size() - 2) + 1);
  if (v.empty() || (v.front() != '{' && v.front() != '[') || (v.back() != '}' && v.back() != ']')) return true;
  return balanced_end(v.data(), v.size(), 0) != v.size();
}

[[noreturn]] void file_changed() { throw ValueError("qjson: input file changed during the encode"); }

// The record of the file's line of that number (from 0): the line, without the
// byte-order mark that begins the first line, if one does. The mark is no part of the
// first record, whose shape is told without it; that line is kept whole, mark and all
// (no structured line gives the mark back), and the readers read the record after it.
std::string_view record_of_line(std::string_view line, uint64_t number) {
  return number == 0 ? without_byte_order_mark(line) : line;
}

}  // namespace

EncodeResult encode_lines(const std::vector<std::string_view>& lines, bool trailing, const EncodeOptions& o) {
  TemplateTally tally;
  std::vector<size_t> template_of(lines.size());
  LineSplit split;
  std::string key;
  StopCheck stop;
  for (size_t i = 0; i < lines.size(); ++i) {
    stop();
    template_of[i] = tally.add(line_template_key(record_of_line(lines[i], i), split, key));
  }
  // A first line that a byte-order mark begins is kept whole.
  if (!lines.empty() && lines[0].starts_with(BYTE_ORDER_MARK)) template_of[0] = SIZE_MAX;
  const size_t modal = tally.modal();
  const std::string modal_key = modal == SIZE_MAX ? empty_template_key() : tally.key(modal);
  const size_t ncols = template_segments(modal_key).size() - 1;

  // The lines of the modal record shape: their ends, and the types of their cells.
  qcolumnar::ColumnTyper typer(ncols);
  LineEnds ends;
  for (size_t i = 0; ncols > 0 && i < lines.size(); ++i) {
    stop();
    if (template_of[i] != modal) continue;
    split_line(lines[i], split);
    ends.count(tail_of(split));
    for (size_t c = 0; c < ncols; ++c) typer.add(c, split.values[c]);
  }
  ends.settle();
  const uint64_t n_struct = ends.structured();
  const std::vector<uint8_t> coltypes = typer.types();

  qcolumnar::TableWriter writer(coltypes, o, static_cast<u128>(qcolumnar::group_count(n_struct, o.row_group)) * ncols);
  std::string row_modes(lines.size(), '\0');
  std::string verbatim;
  uint64_t n_verbatim = 0;
  Records records = Records::unknown;  // as the first structured line shows
  bool parts_verbatim = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    stop();
    uint8_t mode = 0;
    if (ncols > 0 && template_of[i] == modal) {
      split_line(lines[i], split);
      mode = ends.mode(tail_of(split));
    }
    if (mode) {
      if (records == Records::unknown)
        records = array_of_records(split.segments, split.values[0]) ? Records::in_array : Records::per_line;
      row_modes[i] = static_cast<char>(mode);
      writer.add_row(split.values);
    } else {
      parts_verbatim = parts_verbatim || part_of_a_record(record_of_line(lines[i], i));
      qcolumnar::add_verbatim(verbatim, n_verbatim, lines[i]);
    }
  }
  writer.finish();
  EncodeResult r = assemble(o, lines.size(), trailing, modal_key, ends, coltypes, n_struct, n_verbatim,
                            std::move(row_modes), std::move(verbatim), writer);
  r.records_in_one_array = records == Records::in_array;
  r.lines_not_records = n_struct == 0 && parts_verbatim;
  return r;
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

EncodeResult encode_file_streaming(const std::string& path, const EncodeOptions& options) {
  const qcolumnar::FileShape shape = probe(path);
  LineSplit split;
  std::string key;

  TemplateTally tally;
  uint64_t lines_seen = 0, longest = 0;
  qcolumnar::for_each_line(path, shape, [&](std::string_view line) {
    tally.add(line_template_key(record_of_line(line, lines_seen), split, key));
    if (line.size() > longest) longest = line.size();
    ++lines_seen;
  }, file_changed);
  EncodeOptions o = options;  // the writer keeps a reference: lives to the end
  o.row_group = qcolumnar::bounded_row_group(options, longest);
  const size_t modal = tally.modal();
  const std::string modal_key = modal == SIZE_MAX ? empty_template_key() : tally.key(modal);
  const size_t ncols = template_segments(modal_key).size() - 1;
  // Cuts line into split; true for a line of the modal record shape (never a first line
  // that a byte-order mark begins: its key holds the mark).
  auto modal_shape = [&](std::string_view line) { return line_template_key(line, split, key) == modal_key; };

  qcolumnar::ColumnTyper typer(ncols);
  LineEnds ends;
  uint64_t nlines = 0, kept_whole = 0;
  qcolumnar::for_each_line(path, shape, [&](std::string_view line) {
    ++nlines;
    if (ncols == 0 || !modal_shape(line)) {
      kept_whole += line.size() + 1;
      return;
    }
    ends.count(tail_of(split));
    for (size_t c = 0; c < ncols; ++c) typer.add(c, split.values[c]);
  }, file_changed);
  if (nlines != lines_seen) file_changed();
  qcolumnar::check_held(o, kept_whole + nlines, "qjson");
  ends.settle();
  const uint64_t n_struct = ends.structured();
  const std::vector<uint8_t> coltypes = typer.types();

  qcolumnar::TableWriter writer(coltypes, o, static_cast<u128>(qcolumnar::group_count(n_struct, o.row_group)) * ncols);
  std::string row_modes;
  row_modes.reserve(static_cast<size_t>(nlines));
  std::string verbatim;
  uint64_t n_verbatim = 0, rows = 0, structured_rows = 0;
  Records records = Records::unknown;
  bool parts_verbatim = false;
  try {
    qcolumnar::for_each_line(path, shape, [&](std::string_view line) {
      if (++rows > nlines) file_changed();
      const uint8_t mode = ncols > 0 && modal_shape(line) ? ends.mode(tail_of(split)) : 0;
      if (mode) {
        if (++structured_rows > n_struct) file_changed();
        if (records == Records::unknown)
          records = array_of_records(split.segments, split.values[0]) ? Records::in_array : Records::per_line;
        row_modes.push_back(static_cast<char>(mode));
        writer.add_row(split.values);
      } else {
        row_modes.push_back('\x00');
        parts_verbatim = parts_verbatim || part_of_a_record(record_of_line(line, rows - 1));
        qcolumnar::add_verbatim(verbatim, n_verbatim, line);
        qcolumnar::check_held(o, row_modes.size() + verbatim.size(), "qjson");
      }
    }, file_changed);
    if (rows != nlines || structured_rows != n_struct) file_changed();
    writer.finish();
  } catch (const qcolumnar::CellTypeMismatch&) {
    file_changed();
  }
  EncodeResult r = assemble(o, nlines, shape.trailing, modal_key, ends, coltypes, n_struct, n_verbatim,
                            std::move(row_modes), std::move(verbatim), writer);
  r.records_in_one_array = records == Records::in_array;
  r.lines_not_records = n_struct == 0 && parts_verbatim;
  return r;
}

}  // namespace qz7::qjson

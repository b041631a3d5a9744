#include "readers/common/verbatim_records.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "codecs/json_common/json_values.h"
#include "codecs/qcolumnar/cells.h"
#include "codecs/qjson/splitter.h"
#include "framework/support/errors.h"
#include "framework/support/format.h"
#include "readers/common/json_record.h"

namespace qz7::readers {
namespace {

// Hands out the verbatim lines one after another.
class VerbatimLines {
 public:
  explicit VerbatimLines(std::string_view text) : text_(text) {}
  // The next line, or nullopt when the stream holds no more (a damaged file).
  std::optional<std::string_view> next() {
    if (p_ > text_.size()) return std::nullopt;
    size_t nl = text_.find('\n', p_);
    if (nl == std::string_view::npos) nl = text_.size();
    const std::string_view line = text_.substr(p_, nl - p_);
    p_ = nl + 1;
    return line;
  }

 private:
  std::string_view text_;
  size_t p_ = 0;
};

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Whether a record read so far ends inside a quoted field, read as RFC 4180 with the
// delimiter delim: a field that starts with a double quote runs to the quote that
// closes it (a doubled quote stays inside), line breaks included. Fed piece by piece,
// each byte looked at once however many lines a record takes.
class QuoteScan {
 public:
  explicit QuoteScan(std::string_view delim) : delim_(delim) {}
  void feed(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (quoted_) {
        if (c != '"') continue;
        if (i + 1 < text.size() && text[i + 1] == '"') {
          ++i;
        } else {
          quoted_ = false;
        }
      } else if (field_start_ && c == '"') {
        quoted_ = true;
        field_start_ = false;
      } else if (text.compare(i, delim_.size(), delim_) == 0) {
        field_start_ = true;
        i += delim_.size() - 1;
      } else {
        field_start_ = false;
      }
    }
  }
  bool open() const { return quoted_; }

 private:
  std::string_view delim_;
  bool quoted_ = false, field_start_ = true;
};

// Whether a line holds more than punctuation (qjson::verbatim_records's rule), or an
// empty object, which is a record of no values.
bool holds_record(std::string_view line) {
  if (line.find_first_not_of(" \t\r[]{},") != std::string_view::npos) return true;
  const size_t open = line.find('{'), close = line.find('}');
  return open < close && close != std::string_view::npos && line.find_first_not_of(" \t\r", open + 1) == close;
}

// Whether two values of a record have one path ("a.b" and {"a":{"b":...}}): they name
// no one cell.
bool repeats_a_path(const std::vector<RecordValue>& values) {
  if (values.size() < 2) return false;
  std::vector<std::string_view> paths;
  for (const RecordValue& v : values) paths.push_back(v.path);
  std::sort(paths.begin(), paths.end());
  return std::adjacent_find(paths.begin(), paths.end()) != paths.end();
}

// Where the columns of NDJSON records go, as a SQL engine reading the records places
// the union of their keys: the keys form a tree (a path's parts, split at "."), each
// object's keys in order of first appearance, and the columns are its leaves in order.
class ColumnOrder {
 public:
  // Places column at path, after every column placed before under the same object; a
  // column placed before stays where it is.
  void add(std::string_view path, size_t column) {
    if (column >= placed_.size()) placed_.resize(column + 1, 0);
    if (placed_[column]) return;
    placed_[column] = 1;
    size_t node = 0;
    for (size_t from = 0;;) {
      const size_t dot = std::min(path.find('.', from), path.size());
      const std::string part(path.substr(from, dot - from));
      auto [it, added] = nodes_[node].by_part.try_emplace(part, nodes_.size());
      if (added) {
        nodes_[node].children.push_back(nodes_.size());
        nodes_.emplace_back();
      }
      node = it->second;
      if (dot == path.size()) break;
      from = dot + 1;
    }
    nodes_[node].columns.push_back(column);
  }

  // The columns placed, in order: a node's own columns, then its children's.
  std::vector<size_t> columns() const {
    std::vector<size_t> out;
    std::vector<std::pair<size_t, size_t>> stack{{0, 0}};  // node, its next child
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      const Node& n = nodes_[node];
      if (next == 0) out.insert(out.end(), n.columns.begin(), n.columns.end());
      if (next == n.children.size()) {
        stack.pop_back();
        continue;
      }
      const size_t child = n.children[next++];
      stack.push_back({child, 0});
    }
    return out;
  }

 private:
  struct Node {
    std::vector<size_t> columns, children;
    std::unordered_map<std::string, size_t> by_part;
  };
  std::vector<Node> nodes_{1};
  std::vector<char> placed_;
};

}  // namespace

std::shared_ptr<const VerbatimRecords> csv_records(std::string_view row_modes, std::string_view verbatim,
                                                   std::string_view delim, size_t ncols, bool header,
                                                   const StructuredLine* line) {
  auto out = std::make_shared<VerbatimRecords>();
  VerbatimRecords& r = *out;
  r.text.assign(verbatim);
  r.width = ncols;
  const std::string_view text = r.text;
  VerbatimLines lines(text);
  uint64_t structured = 0;
  std::optional<std::string_view> open;  // a record of verbatim lines whose quoted field is still open
  // A record holding a structured line whose quoted field is still open: its text so
  // far, its place and whether it is the header row.
  std::optional<std::string> joined;
  uint64_t joined_place = 0;
  bool joined_header = false;
  QuoteScan scan(delim);
  std::vector<std::string_view> cells;
  std::string scratch;
  auto finish = [&](std::string_view record, uint64_t place, bool is_header) {
    qcolumnar::split_cells(record, delim, true, cells);
    if (cells.size() != ncols) {
      ++r.unread;
      return;
    }
    if (is_header) {
      r.header.emplace(cells.begin(), cells.end());
      return;
    }
    r.places.push_back(place);
    for (size_t c = 0; c < ncols; ++c) {
      const std::string_view v = qcolumnar::csv_cell_value(cells[c], c + 1 == ncols, scratch);
      r.cells.push_back(v.data() == scratch.data() ? std::string_view(r.values.emplace_back(scratch)) : v);
    }
  };
  // The next line of the joined record; the record ends when its quoted field closes.
  auto join = [&](std::string_view next) {
    *joined += '\n';
    *joined += next;
    scan.feed("\n");
    scan.feed(next);
    if (scan.open()) return;
    // The cells point into the record's text, which the records keep.
    finish(r.values.emplace_back(std::move(*joined)), joined_place, joined_header);
    joined.reset();
  };
  for (size_t i = 0; i < row_modes.size(); ++i) {
    if (row_modes[i] == '\x01') {
      const uint64_t k = structured++;
      if (open && line) {
        joined.emplace(*open);
        joined_place = k;
        joined_header = false;
        open.reset();
      }
      if (joined) {
        r.absorbed.push_back(k);
        join((*line)(k, true));
        continue;
      }
      if (open) ++r.unread, open.reset();
      // A structured line before a verbatim one may leave a quoted field open: its last
      // cell then starts a field the verbatim lines go on with.
      if (line && i + 1 < row_modes.size() && row_modes[i + 1] != '\x01') {
        // Its other cells are whole fields (an open quote runs to the end of the line).
        scan = QuoteScan(delim);
        scan.feed((*line)(k, false));
        if (scan.open()) {
          std::string first = (*line)(k, true);
          joined_header = header && i == 0;
          if (!joined_header) r.absorbed.push_back(k);
          joined.emplace(std::move(first));
          joined_place = k;
        }
      }
      continue;
    }
    const std::optional<std::string_view> next = lines.next();
    if (!next) break;
    if (joined) {
      join(*next);
      continue;
    }
    std::string_view record;
    if (open) {
      // The lines of one record are neighbours in the stream, joined by "\n".
      record = std::string_view(open->data(), static_cast<size_t>(next->data() + next->size() - open->data()));
      scan.feed("\n");
    } else if (blank(*next)) {
      continue;
    } else {
      record = *next;
      scan = QuoteScan(delim);
    }
    scan.feed(*next);
    if (scan.open()) {
      open = record;
      continue;
    }
    open.reset();
    finish(record, structured, false);
  }
  if (open || joined) ++r.unread;
  return out;
}

std::shared_ptr<const VerbatimRecords> line_records(std::string_view row_modes, std::string_view verbatim,
                                                    std::string_view delim, const qcolumnar::CellRule& cells) {
  auto out = std::make_shared<VerbatimRecords>();
  VerbatimRecords& r = *out;
  r.text.assign(verbatim);
  r.text_cells = !cells.csv_values;
  const bool quoted = cells.csv_values && cells.quotes;
  VerbatimLines lines(r.text);
  uint64_t structured = 0;
  std::vector<std::string_view> fields;
  std::string scratch;
  for (const char mode : row_modes) {
    if (mode == '\x01') {
      ++structured;
      continue;
    }
    const std::optional<std::string_view> line = lines.next();
    if (!line) throw ValueError("qcolumnar: row_modes calls for more verbatim lines than the stream holds");
    if (delim.empty()) {
      fields.assign(1, *line);
    } else {
      qcolumnar::split_cells(*line, delim, quoted, fields);
    }
    r.places.push_back(structured);
    for (size_t c = 0; c < fields.size(); ++c) {
      const std::string_view v = qcolumnar::cell_value(cells, fields[c], c + 1 == fields.size(), scratch);
      r.cells.push_back(v.data() == scratch.data() ? std::string_view(r.values.emplace_back(scratch)) : v);
    }
    r.ends.push_back(r.cells.size());
    r.widest = std::max(r.widest, fields.size());
  }
  return out;
}

std::shared_ptr<const VerbatimRecords> json_records(std::string_view row_modes, std::string_view verbatim,
                                                    const std::vector<std::string>& paths) {
  auto out = std::make_shared<VerbatimRecords>();
  VerbatimRecords& r = *out;
  r.text.assign(verbatim);
  r.json = true;
  VerbatimLines lines(r.text);
  uint64_t structured = 0;
  // The column of each path: a stored column's (the first of several bearing it), or
  // one of the records' own.
  std::unordered_map<std::string, size_t> column_of;
  for (size_t c = 0; c < paths.size(); ++c) column_of.try_emplace(paths[c], c);
  ColumnOrder order;
  // The stored columns take their places where the first structured line stands.
  bool stored_placed = false;
  auto place_stored = [&] {
    if (stored_placed) return;
    stored_placed = true;
    for (size_t c = 0; c < paths.size(); ++c) order.add(paths[c], c);
  };
  std::vector<RecordValue> found;
  std::vector<VerbatimRecords::Entry> row;
  for (const char mode : row_modes) {
    if (mode != '\x00') {
      place_stored();
      ++structured;
      continue;
    }
    const std::optional<std::string_view> line = lines.next();
    if (!line) break;
    if (!holds_record(*line)) continue;
    if (!read_json_record(*line, found) || repeats_a_path(found)) {
      ++r.unread;
      continue;
    }
    row.clear();
    for (const RecordValue& v : found) {
      const auto [at, added] = column_of.try_emplace(v.path, paths.size() + r.extra.size());
      if (added) r.extra.push_back(v.path);
      order.add(v.path, at->second);
      row.push_back({at->second, v.value});
    }
    std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.column < b.column; });
    r.places.push_back(structured);
    r.entries.insert(r.entries.end(), row.begin(), row.end());
    r.starts.push_back(r.entries.size());
  }
  place_stored();
  r.width = paths.size() + r.extra.size();
  r.order = order.columns();
  bool same = true;
  for (size_t p = 0; p < r.order.size() && same; ++p) same = r.order[p] == p;
  if (same) r.order.clear();
  return out;
}

std::string_view VerbatimRecords::cell(size_t k, size_t c) const {
  if (!json) return c < width_of(k) ? row(k)[c] : std::string_view();
  const auto from = entries.begin() + static_cast<std::ptrdiff_t>(starts[k]);
  const auto to = entries.begin() + static_cast<std::ptrdiff_t>(starts[k + 1]);
  const auto at = std::lower_bound(from, to, c, [](const Entry& e, size_t col) { return e.column < col; });
  return at != to && at->column == c ? at->value : std::string_view();
}

void add_verbatim_records(const VerbatimRecords& records, const std::vector<pushdown::Matcher>& matchers,
                          bool header_row, qcolumnar::QueryResult& result, bool every_field,
                          const LineWindow& window) {
  const size_t width = result.projection.size();
  if (records.size() == 0 || (width == 0 && matchers.empty() && !every_field)) return;
  std::string scratch;
  auto accepts = [&](const pushdown::Matcher& m, std::string_view cell) {
    if (records.text_cells) return m.accepts(cell);
    if (!records.json) return m.accepts_value(cell);
    const std::string_view v = json::json_value(cell, scratch);
    // Only null is a missing value: an empty string equals the empty text.
    if (v.empty() && m.kind == pushdown::Matcher::Kind::eq_text)
      return m.matchable && m.text.empty() && json::json_kind(cell) == json::JsonKind::string;
    return m.accepts_value(v);
  };
  std::vector<size_t> passed;
  bool ragged = false;  // a record that passes has another width than the structured rows
  for (size_t k = 0; k < records.size(); ++k) {
    if (!window.holds(records.places[k])) continue;
    const size_t fields = records.width_of(k);
    bool pass = true;
    for (const pushdown::Matcher& m : matchers) {
      if (m.column >= fields || !accepts(m, records.cell(k, m.column))) {
        pass = false;
        break;
      }
    }
    if (!pass) continue;
    passed.push_back(k);
    ragged = ragged || (every_field && fields != width);
  }
  if (passed.empty()) return;
  if (width > 0 || ragged) {
    const uint64_t skipped = header_row ? 1 : 0;
    // The structured rows of the answer before a place: none absorbed by a record.
    auto answered_before = [&](uint64_t place) {
      const uint64_t absorbed = static_cast<uint64_t>(
          std::lower_bound(records.absorbed.begin(), records.absorbed.end(), place) - records.absorbed.begin());
      return place >= skipped + absorbed ? place - skipped - absorbed : 0;
    };
    const uint64_t earlier = window.first > 0 ? answered_before(window.first) : 0;  // before the window's rows
    std::vector<std::string_view> cells;
    cells.reserve(result.cells.size() + passed.size() * width);
    std::vector<size_t> ends;
    size_t next = 0;  // the next structured row of the answer
    const size_t nstruct = width ? result.cells.size() / width : 0;
    auto structured_row = [&] {
      cells.insert(cells.end(), result.cells.begin() + next * width, result.cells.begin() + (next + 1) * width);
      if (ragged) ends.push_back(cells.size());
      ++next;
    };
    // A filtered answer places its rows by their row numbers; without them (none
    // asked) the records follow the structured rows.
    const bool numbered = result.row_numbers.size() == nstruct;
    for (const size_t k : passed) {
      const uint64_t place = records.places[k];
      if (matchers.empty()) {
        const uint64_t global = answered_before(place);
        const uint64_t before = global >= earlier ? global - earlier : 0;
        while (next < nstruct && next < before) structured_row();
      } else {
        while (next < nstruct && (!numbered || result.row_numbers[next] < place)) structured_row();
      }
      const size_t fields = records.width_of(k);
      if (every_field && fields != width) {
        const std::string_view* row = records.row(k);
        cells.insert(cells.end(), row, row + fields);
      } else {
        for (const size_t c : result.projection) cells.push_back(c < fields ? records.cell(k, c) : pushdown::absent_cell());
      }
      if (ragged) ends.push_back(cells.size());
    }
    while (next < nstruct) structured_row();
    result.cells = std::move(cells);
    result.row_ends = std::move(ends);
  }
  result.row_numbers.clear();
  result.nrows += passed.size();
  result.stats.matched = result.nrows;
}

std::string unread_records_message(u128 unread) {
  return decimal_text(unread) + (unread == 1 ? " record" : " records") +
         " stored verbatim could not be read as rows of the table";
}

}  // namespace qz7::readers

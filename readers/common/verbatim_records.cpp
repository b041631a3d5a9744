#include "readers/common/verbatim_records.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "codecs/json_common/json_values.h"
#include "codecs/qcolumnar/cells.h"
#include "codecs/qjson/splitter.h"
#include "framework/support/errors.h"
#include "framework/support/format.h"
#include "framework/support/utf8.h"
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
// no one cell. Objects are not counted (a value inside one has a path of its own).
bool repeats_a_path(const std::vector<RecordValue>& values) {
  if (values.size() < 2) return false;
  std::vector<std::string_view> paths;
  for (const RecordValue& v : values)
    if (!v.object) paths.push_back(v.path);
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
    nodes_[reach(path)].columns.push_back(column);
  }

  // Places the key at path (and the keys it lies under) where it is met first, with no
  // column of its own (a key that is null where others hold an object, an object):
  // columns placed under it later take its place. Returns its node.
  size_t reach(std::string_view path) {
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
      if (dot == path.size()) return node;
      from = dot + 1;
    }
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
      r.header_text = record;
      return;
    }
    r.places.push_back(place);
    r.records.push_back(record);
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
  r.lines_read = r.size();
  return out;
}

namespace {

// The records of a segment as segment_records reads them, built line by line.
class SegmentReading {
 public:
  SegmentReading(VerbatimRecords& r, std::string_view delim, const StructuredLine& line)
      : r_(r), delim_(delim), line_(line), record_(delim), encoded_(delim) {}

  // A line stored verbatim, whose line number is i.
  void verbatim(uint64_t i, std::string_view text) {
    ++r_.lines_read;
    follow_encoded(i, text);
    const bool was_open = record_.open();
    record_.feed(text);
    const bool open = record_.end_line();
    // A record the line broke is none: its lines are rows, and the line starts afresh.
    if (record_.broke()) rows_of_members();
    const bool goes_on = was_open && !record_.broke();
    if (!goes_on && !open) return add(text, structured_);
    members_.push_back({structured_, false, text});
    if (!open) finish();
  }

  // Structured line k, whose line number is i.
  void structured(uint64_t i, uint64_t k) {
    structured_ = k + 1;
    std::optional<std::string_view> text = text_if_needed(i, k);
    const bool was_open = record_.open();
    bool broke = false;
    if (text) {
      follow_encoded(i, *text);
      record_.feed(*text);
      record_.end_line();
      broke = record_.broke();
    }
    if (broke) {
      // The record the line broke is none; the line's own text outlives it.
      std::string own = std::move(held_.back());
      held_.pop_back();
      rows_of_members();
      text = held_.emplace_back(std::move(own));
    }
    // A line not asked for ends in the state it began in (text_if_needed).
    if ((!was_open || broke) && !record_.open()) return;
    members_.push_back({k, true, text.value_or(std::string_view())});
    unread_member_ = unread_member_ || !text;
    if (!record_.open()) finish();
  }

  // The end of a batch: a record still open is none, each of its lines a row.
  void batch_end() {
    if (record_.open()) rows_of_members();
    record_.reset();
  }

 private:
  struct Member {
    uint64_t place;   // the structured lines before it (its own number for a structured line)
    bool structured;
    std::string_view text;
  };

  // The text of structured line k when the record or the encoder's reading needs it;
  // nullopt when the line ends, in both, in the state it began in. The encoder keeps
  // every line of a record of several lines verbatim unless the record starts on line
  // 0: a structured line after line 0 met while its reading is closed opens no record
  // that closes (it may open one that never does, whose lines are rows one by one
  // either way, as are the lines after it read from a closed state, their quotes all
  // pairs); met while its reading is open (not from line 0), the quote never closes
  // (every later quote is one of a pair), so a record open here stays open to its
  // batch's end and a closed one stays closed. The record's reading differs from the
  // encoder's only past a quote that ends a field before other text, which closes the
  // encoder's field and breaks the record's: a record that opens from a closed state
  // opened the encoder's field too, and one open while the encoder's is closed is read.
  std::optional<std::string_view> text_if_needed(uint64_t i, uint64_t k) {
    if (settled_) return std::nullopt;
    if (encoded_.open() && !encoded_from_first_) {
      settled_ = true;
      return std::nullopt;
    }
    if (!record_.open() && !encoded_.open()) {
      if (i > 0) return std::nullopt;
      // Line 0: only its last cell can leave a quoted field open.
      qcolumnar::QuoteFollower last(delim_);
      last.feed(line_(k, false));
      if (!last.end_line()) return std::nullopt;
    }
    return held_.emplace_back(line_(k, true));
  }

  // The encoder's reading: the segment's text without batch ends.
  void follow_encoded(uint64_t i, std::string_view text) {
    const bool was_open = encoded_.open();
    encoded_.feed(text);
    if (encoded_.end_line() && !was_open) encoded_from_first_ = i == 0;
  }

  // The record of the members, their lines joined by line feeds; its structured lines
  // are absorbed.
  void finish() {
    // Only a file whose structured lines break the encoder's rule gets here with a line
    // not read: its lines stay rows.
    if (unread_member_) return rows_of_members();
    std::string& text = r_.values.emplace_back();
    for (const Member& m : members_) {
      if (&m != &members_.front()) text += '\n';
      text += m.text;
      if (m.structured) r_.absorbed.push_back(m.place);
    }
    add(text, members_.front().place);
    members_.clear();
    held_.clear();
  }

  // The lines of the record, each a row: those stored verbatim as records of their own,
  // the structured ones rows of the blocks.
  void rows_of_members() {
    for (const Member& m : members_)
      if (!m.structured) add(m.text, m.place);
    members_.clear();
    held_.clear();
    unread_member_ = false;
  }

  // A record of the text's RFC 4180 fields, each read as a CSV value.
  void add(std::string_view text, uint64_t place) {
    qcolumnar::split_cells(text, delim_, true, fields_);
    r_.places.push_back(place);
    for (size_t c = 0; c < fields_.size(); ++c) {
      const std::string_view v = qcolumnar::csv_cell_value(fields_[c], c + 1 == fields_.size(), scratch_);
      r_.cells.push_back(v.data() == scratch_.data() ? std::string_view(r_.values.emplace_back(scratch_)) : v);
    }
    r_.ends.push_back(r_.cells.size());
    r_.widest = std::max(r_.widest, fields_.size());
  }

  VerbatimRecords& r_;
  std::string_view delim_;
  const StructuredLine& line_;
  qcolumnar::RecordFollower record_;  // the records, as the table reads its batches
  qcolumnar::QuoteFollower encoded_;
  bool encoded_from_first_ = false;  // the encoder's open field began on line 0
  bool settled_ = false;             // a quote the encoder read never closes
  uint64_t structured_ = 0;          // structured lines so far
  std::vector<Member> members_;      // the lines of the record still open
  bool unread_member_ = false;       // one of them is a structured line not read
  std::deque<std::string> held_;     // the texts of its structured lines
  std::vector<std::string_view> fields_;
  std::string scratch_;
};

}  // namespace

std::shared_ptr<const VerbatimRecords> segment_records(std::string_view row_modes, std::string_view verbatim,
                                                       std::string_view delim, const qcolumnar::CellRule& cells,
                                                       const qcolumnar::LineRanges& cuts, const StructuredLine& line) {
  if (!cells.csv_values || !cells.quotes || delim.empty()) return line_records(row_modes, verbatim, delim, cells);
  auto out = std::make_shared<VerbatimRecords>();
  VerbatimRecords& r = *out;
  r.text.assign(verbatim);
  VerbatimLines lines(r.text);
  SegmentReading reading(r, delim, line);
  qcolumnar::LineRangeCursor batch_ends(cuts);
  uint64_t structured = 0;
  for (uint64_t i = 0; i < row_modes.size(); ++i) {
    if (row_modes[i] == '\x01') {
      reading.structured(i, structured++);
    } else {
      const std::optional<std::string_view> next = lines.next();
      if (!next) throw ValueError("qcolumnar: row_modes calls for more verbatim lines than the stream holds");
      reading.verbatim(i, *next);
    }
    if (batch_ends.covers(i)) reading.batch_end();
  }
  reading.batch_end();
  return out;
}

namespace {

// What the values at one path of NDJSON records are, over the records and the table's
// shape.
enum : uint8_t { kValue = 1, kNull = 2, kStored = 4 };

// What a first reading of the records learns of their keys.
struct KeyKinds {
  std::vector<uint8_t> columns;              // per column of the records: kValue, kNull
  std::unordered_set<std::string> objects;   // the paths that hold an object in a record
};

// How the records' paths become columns where a key holds an object in some records
// and something else in others.
struct KeyRules {
  // Paths that hold an object in some records and a value other than null in others:
  // each is one column of the JSON texts of its values (none lies under another).
  std::unordered_set<std::string> mixed;
  // Paths that hold an object in some records and null in the others (or a stored
  // column of nulls): no column of their own; their objects' values are the columns.
  std::unordered_set<std::string> null_objects;
  // The mixed paths whose objects hold no key in any record (an object always empty,
  // null or missing elsewhere): the engine still reads such a key as a column (a map of
  // no entries), whose values are the objects' JSON texts ({}).
  std::unordered_set<std::string> empty_objects;

  bool empty() const { return mixed.empty() && null_objects.empty(); }

  // The mixed path that path is or lies under, if any.
  std::optional<std::string_view> mixed_at(std::string_view path) const {
    if (mixed.empty()) return std::nullopt;
    for (size_t dot = path.find('.');; dot = path.find('.', dot + 1)) {
      const std::string_view head = path.substr(0, dot);
      if (const auto it = mixed.find(std::string(head)); it != mixed.end()) return std::string_view(*it);
      if (dot == std::string_view::npos) return std::nullopt;
    }
  }
};

bool is_null(std::string_view value) { return json::json_kind(value) == json::JsonKind::null; }

// The rules of the keys that hold an object somewhere (in a record, seen, or in the
// table's shape, objects), from what the records read without rules (first) and
// seen hold there. holds_value(c): whether stored column c holds a value other than null.
KeyRules key_rules(const KeyKinds& seen, const VerbatimRecords& first, const std::vector<std::string>& paths,
                   const std::vector<qjson::TemplateObject>& objects, const StoredHoldsValue& holds_value) {
  // The column of each path the first reading gave a column.
  std::unordered_map<std::string_view, size_t> column_of;
  for (size_t c = 0; c < paths.size(); ++c) column_of.try_emplace(paths[c], c);
  for (size_t k = 0; k < first.extra.size(); ++k) column_of.try_emplace(first.extra[k], paths.size() + k);
  std::unordered_set<std::string> template_objects, object_paths = seen.objects;
  for (const qjson::TemplateObject& o : objects) {
    template_objects.insert(o.path);
    object_paths.insert(o.path);
  }
  KeyRules rules;
  for (const std::string& path : object_paths) {
    uint8_t kind = 0;
    size_t column = 0;
    if (const auto it = column_of.find(path); it != column_of.end()) {
      column = it->second;
      kind = column < seen.columns.size() ? seen.columns[column] : 0;
      if (column < paths.size()) kind |= kStored;
    }
    const bool value = (kind & kValue) || ((kind & kStored) && (!holds_value || holds_value(column)));
    if (!value) {
      if (kind & (kNull | kStored)) rules.null_objects.insert(path);
      continue;
    }
    // The stored columns inside such an object make its text only with the template's
    // own object around them.
    if (!template_objects.count(path)) {
      const std::string inside = path + '.';
      if (std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return p.rfind(inside, 0) == 0; }))
        continue;
    }
    rules.mixed.insert(path);
  }
  for (const std::string& path : object_paths) {
    if (rules.mixed.count(path)) continue;
    const std::string inside = path + '.';
    const auto under = [&](const std::string& p) { return p.rfind(inside, 0) == 0; };
    if (std::any_of(paths.begin(), paths.end(), under) || std::any_of(first.extra.begin(), first.extra.end(), under) ||
        std::any_of(object_paths.begin(), object_paths.end(), under))
      continue;
    rules.null_objects.erase(path);
    rules.mixed.insert(path);
    rules.empty_objects.insert(path);
  }
  // A mixed path inside another is part of that one's values.
  std::vector<std::string> inner;
  for (const std::string& path : rules.mixed) {
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && rules.mixed_at(std::string_view(path).substr(0, dot))) inner.push_back(path);
  }
  for (const std::string& path : inner) rules.mixed.erase(path);
  return rules;
}

// The records of an NDJSON archive's verbatim lines (json_records), under rules when
// given; without, seen (when given) learns what the records' keys hold.
std::shared_ptr<VerbatimRecords> read_json_lines(std::string_view row_modes, std::string_view verbatim,
                                                 const std::vector<std::string>& paths,
                                                 const std::vector<qjson::TemplateObject>& objects,
                                                 const KeyRules* rules,
                                                 KeyKinds* seen) {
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
  auto column = [&](const std::string& path) {
    const auto [at, added] = column_of.try_emplace(path, paths.size() + r.extra.size());
    if (added) r.extra.push_back(path);
    return at->second;
  };
  // A mixed path whose object the template writes is a column of its own, its
  // structured lines' values that object with their cells.
  if (rules) {
    for (const qjson::TemplateObject& o : objects) {
      if (!rules->mixed.count(o.path) || column_of.count(o.path)) continue;
      r.objects.push_back({column(o.path), o.first, o.pieces});
    }
  }
  ColumnOrder order;
  // The stored columns take their places where the first structured line stands.
  bool stored_placed = false;
  auto place_stored = [&] {
    if (stored_placed) return;
    stored_placed = true;
    // An object of the table's shape that holds no value has its place where it opens.
    const auto place_empty_objects = [&](size_t before) {
      for (const VerbatimRecords::ObjectColumn& o : r.objects)
        if (o.pieces.size() == 1 && std::min(o.first, paths.size()) == before)
          order.add(r.extra[o.column - paths.size()], o.column);
    };
    for (size_t c = 0; c < paths.size(); ++c) {
      place_empty_objects(c);
      if (rules) {
        // A column inside a mixed path is part of that path's values; a column of nulls
        // where other records hold an object is no column.
        const std::optional<std::string_view> mixed = rules->mixed_at(paths[c]);
        if (mixed && mixed->size() < paths[c].size()) {
          order.add(*mixed, column(std::string(*mixed)));
          continue;
        }
        if (rules->null_objects.count(paths[c])) {
          order.reach(paths[c]);
          continue;
        }
      }
      order.add(paths[c], c);
    }
    place_empty_objects(paths.size());
  };
  std::vector<RecordValue> found;
  std::vector<VerbatimRecords::Entry> row;
  bool first_line = true;  // the file's first line, which a byte-order mark may begin
  for (const char mode : row_modes) {
    const bool first = std::exchange(first_line, false);
    if (mode != '\x00') {
      place_stored();
      ++structured;
      continue;
    }
    std::optional<std::string_view> line = lines.next();
    if (!line) break;
    // The mark is no part of the record after it.
    if (first) line = without_byte_order_mark(*line);
    if (!holds_record(*line)) continue;
    if (!read_json_record(*line, found) || repeats_a_path(found)) {
      ++r.unread;
      continue;
    }
    row.clear();
    for (const RecordValue& v : found) {
      if (seen && v.object) seen->objects.insert(v.path);
      const std::optional<std::string_view> mixed = rules ? rules->mixed_at(v.path) : std::nullopt;
      if (mixed) {
        // The value of a mixed path is its JSON text, whatever it holds.
        if (mixed->size() < v.path.size()) continue;
      } else if (v.object || (rules && rules->null_objects.count(v.path) && is_null(v.value))) {
        order.reach(v.path);
        continue;
      }
      const size_t at = column(v.path);
      if (seen) {
        if (at >= seen->columns.size()) seen->columns.resize(at + 1, 0);
        seen->columns[at] |= is_null(v.value) ? kNull : kValue;
      }
      order.add(v.path, at);
      row.push_back({at, v.value});
    }
    std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.column < b.column; });
    r.places.push_back(structured);
    r.entries.insert(r.entries.end(), row.begin(), row.end());
    r.starts.push_back(r.entries.size());
    r.records.push_back(record_text(*line));
  }
  place_stored();
  r.width = paths.size() + r.extra.size();
  r.order = order.columns();
  bool same = r.order.size() == r.width;
  for (size_t p = 0; p < r.order.size() && same; ++p) same = r.order[p] == p;
  if (same) r.order.clear();
  if (rules) {
    for (const std::string& path : rules->mixed) {
      const auto it = column_of.find(path);
      if (it == column_of.end()) continue;
      r.mixed.push_back(it->second);
      if (rules->empty_objects.count(path)) r.empty_objects.push_back(it->second);
    }
    std::sort(r.mixed.begin(), r.mixed.end());
    std::sort(r.empty_objects.begin(), r.empty_objects.end());
  }
  return out;
}

}  // namespace

std::shared_ptr<const VerbatimRecords> json_records(std::string_view row_modes, std::string_view verbatim,
                                                    const std::vector<std::string>& paths,
                                                    const std::vector<qjson::TemplateObject>& objects,
                                                    const StoredHoldsValue& holds_value) {
  KeyKinds seen;
  auto records = read_json_lines(row_modes, verbatim, paths, objects, nullptr, &seen);
  // A key that holds an object in some records: the records are read again by rules
  // that make it one column, or none.
  if (seen.objects.empty() && objects.empty()) return records;
  const KeyRules rules = key_rules(seen, *records, paths, objects, holds_value);
  if (rules.empty()) return records;
  return read_json_lines(row_modes, verbatim, paths, objects, &rules, nullptr);
}

std::string_view VerbatimRecords::cell(size_t k, size_t c) const {
  if (c == kRecord) return k < records.size() ? records[k] : std::string_view();
  if (!json) return c < width_of(k) ? row(k)[c] : std::string_view();
  const auto from = entries.begin() + static_cast<std::ptrdiff_t>(starts[k]);
  const auto to = entries.begin() + static_cast<std::ptrdiff_t>(starts[k + 1]);
  const auto at = std::lower_bound(from, to, c, [](const Entry& e, size_t col) { return e.column < col; });
  return at != to && at->column == c ? at->value : std::string_view();
}

namespace {

uint64_t rows_before_place(const VerbatimRecords& records, uint64_t place, bool header_row) {
  const uint64_t skipped = header_row ? 1 : 0;
  const uint64_t absorbed = static_cast<uint64_t>(
      std::lower_bound(records.absorbed.begin(), records.absorbed.end(), place) - records.absorbed.begin());
  return place >= skipped + absorbed ? place - skipped - absorbed : 0;
}

}  // namespace

uint64_t VerbatimRecords::rows_before(size_t k, bool header_row) const {
  return rows_before_place(*this, places[k], header_row);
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
    if (m.kind == pushdown::Matcher::Kind::eq_json)
      return m.matchable && json::engine_json_equals(cell, m.text, scratch);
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
    // The structured rows of the answer before a place: none absorbed by a record.
    auto answered_before = [&](uint64_t place) { return rows_before_place(records, place, header_row); };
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
        for (const size_t c : result.projection)
          cells.push_back(c < fields || c == VerbatimRecords::kRecord ? records.cell(k, c) : pushdown::absent_cell());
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

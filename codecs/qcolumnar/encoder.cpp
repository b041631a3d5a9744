#include "codecs/qcolumnar/encoder.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

#include "codecs/qcolumnar/cells.h"
#include "codecs/qcolumnar/group_plan.h"
#include "codecs/qcolumnar/header_rule.h"
#include "codecs/qcolumnar/line_reader.h"
#include "codecs/qcolumnar/table_writer.h"
#include "framework/support/errors.h"
#include "framework/support/interrupt.h"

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
// EncodeOptions::count_records (a table's segment), a line counts with the cells it
// has, as each line of a batch is a row, except the lines of a record that closes in a
// later line, which count once as that record does (its lines are never rows of the
// segment, however many they are), and those of a record that starts on the first
// line, which RecordUnits keeps apart.
class RecordTally {
 public:
  RecordTally(std::string_view delim, const EncodeOptions& o, uint64_t record_cap)
      : delim_(delim), quoted_(o.csv_fields), records_(o.count_records), record_cap_(record_cap) {}
  void add(std::string_view line) {
    const uint64_t i = line_++;
    if (!quoted_) {
      if (!blank_line(line)) tally_.add(count_cells(line, delim_, false));
      return;
    }
    const bool was_open = open_;
    size_t delims = 0;
    open_ = quote_open_after(line, delim_, open_, &delims);
    if (!was_open && open_) fields_ = 0, start_ = i, bytes_ = 0;
    if (!records_ && (!(was_open || open_) || start_ == 0)) {
      if (!blank_line(line)) tally_.add(count_cells(line, delim_, true));
      return;
    }
    if (!was_open && !open_) {
      if (!blank_line(line)) tally_.add(delims + 1);
      return;
    }
    fields_ += delims;
    bytes_ += line.size() + (was_open ? 1 : 0);
    lines_.add(count_cells(line, delim_, true));
    if (!open_) {
      tally_.add(fields_ + 1);
      lines_.clear();
      if (!records_) return;
      // A record that may become a row (the header row too): it fits the room for one.
      if (bytes_ <= record_cap_) {
        uint64_t& longest = spanning_[fields_ + 1];
        if (bytes_ > longest) longest = bytes_;
        longest_record_ = std::max(longest_record_, bytes_);
      } else if (Record& past = past_cap_[fields_ + 1]; bytes_ > past.bytes) {
        past = {bytes_, i + 1 - start_, start_};
      }
    }
  }
  // Once every line was added: the first line of a quoted field still open at the end
  // (no record: its lines are read one by one), or UINT64_MAX.
  uint64_t open_from() const { return open_ ? start_ : UINT64_MAX; }
  // Once every line was added: the longest record of ncols fields that takes several
  // lines and may become a row (RecordUnits), or 0 when there is none.
  uint64_t spanning(size_t ncols) const {
    const auto it = spanning_.find(ncols);
    return it == spanning_.end() ? 0 : it->second;
  }
  // Once every line was added: the longest record of several lines, of any number of
  // fields, that takes at most the room for one (0 when there is none), and the longest
  // of ncols fields that takes more (bytes 0 when there is none), with its lines and its
  // first line.
  uint64_t longest_record() const { return longest_record_; }
  struct Record {
    uint64_t bytes = 0, lines = 0, first = 0;
  };
  Record past_cap(size_t ncols) const {
    const auto it = past_cap_.find(ncols);
    return it == past_cap_.end() ? Record{} : it->second;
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
  uint64_t record_cap_;
  bool open_ = false;
  size_t fields_ = 0;   // delimiters of the open record so far
  uint64_t line_ = 0, start_ = 0, bytes_ = 0;  // lines so far; the open record's first line and bytes
  CountTally tally_;    // closed records
  CountTally lines_;    // the open record's lines, each on its own
  std::unordered_map<size_t, uint64_t> spanning_;  // fields -> longest record of several lines
  uint64_t longest_record_ = 0;
  std::unordered_map<size_t, Record> past_cap_;  // fields -> longest record past the room for one
};

// Cuts a table's lines, in order, into the units of its rows: a line, or the lines of
// an RFC 4180 record whose quoted field holds line breaks (joined by "\n"), as
// RecordTally reads them. Such a record is a candidate row (Unit::record) when it takes
// at most cap bytes, the header row included (a line break in a column name); a longer
// one gives its lines kept whole (Unit::whole: never a row), at most cap bytes held at
// a time. The lines from open_from on (a quoted field still open at the end) are units
// of their own, and so, with first_apart, are those of a run that starts on the first
// line (a table's segment, whose first line stays a row as it always was). Without
// active, every line is a unit.
class RecordUnits {
 public:
  enum class Kind { line, record, whole };
  RecordUnits(std::string_view delim, bool active, bool first_apart, uint64_t open_from, uint64_t cap)
      : delim_(delim), active_(active), first_apart_(first_apart), open_from_(open_from), cap_(cap) {}

  // Calls emit(text, lines, kind) for each unit that line completes.
  template <typename Emit>
  void add(std::string_view line, Emit&& emit) {
    const uint64_t i = n_++;
    if (!active_ || i >= open_from_) return emit(line, 1, Kind::line);
    if (!open_) {
      open_ = quote_open_after(line, delim_, false);
      if (!open_) return emit(line, 1, Kind::line);
      if (i == 0 && first_apart_) {
        mode_ = Mode::apart;
        return emit(line, 1, Kind::line);
      }
      mode_ = Mode::held;
      held_.assign(line);
      held_lines_ = 1;
      return;
    }
    open_ = quote_open_after(line, delim_, true);
    if (mode_ == Mode::apart) return emit(line, 1, Kind::line);
    if (mode_ == Mode::whole) return emit(line, 1, Kind::whole);
    if (held_.size() + 1 + line.size() > cap_) {
      emit(std::string_view(held_), held_lines_, Kind::whole);
      release();
      mode_ = Mode::whole;
      return emit(line, 1, Kind::whole);
    }
    held_.push_back('\n');
    held_.append(line);
    ++held_lines_;
    if (!open_) {
      emit(std::string_view(held_), held_lines_, Kind::record);
      held_.clear();
    }
  }

 private:
  enum class Mode { held, apart, whole };
  void release() { std::string().swap(held_); }
  std::string_view delim_;
  bool active_, first_apart_;
  uint64_t open_from_, cap_;
  uint64_t n_ = 0;
  bool open_ = false;
  Mode mode_ = Mode::held;
  std::string held_;  // the open record's lines so far
  uint64_t held_lines_ = 0;
};

// Whether every cell holds an even number of double quotes, so that the cells of a
// payload of records are found again (CellEnds).
bool quotes_paired(const std::vector<std::string_view>& cells) {
  for (const std::string_view cell : cells) {
    size_t n = 0;
    for (const char ch : cell) n += ch == '"';
    if (n % 2) return false;
  }
  return true;
}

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
// header): the first record (a line, or the lines of a record whose column names hold
// line breaks), when it is a row, is held back until the rows after it have typed the
// columns; it is the header row when the option names it so or, with detect, when the
// header rule says so (header_rule.h), and a data row otherwise.
class RowTyping {
 public:
  RowTyping(const EncodeOptions& o, size_t ncols)
      : o_(o),
        values_{.csv_values = true, .quotes = o.csv_fields},
        typer_(ncols, values_),
        sniffer_(ncols, o.csv_fields) {}

  // The cells of the first record, when it is a row.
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
  std::vector<std::string_view> first_cells_;  // views into the first record, which stays alive
};

// Which units of a table are rows: not blank, with the column count's cells and, in a
// table of records (records: a record of several lines has that count), a candidate
// record too, every cell then holding its quotes in pairs (the payloads' rule).
struct RowShape {
  RowShape(const EncodeOptions& o, size_t ncols, bool spanning)
      : delim(o.delim), quoted(o.csv_fields), ncols(ncols), records(spanning && ncols > 0) {}
  // Whether a unit is a row; its cells in cells when it is.
  bool row(std::string_view text, RecordUnits::Kind kind, std::vector<std::string_view>& cells) const {
    if (ncols == 0 || kind == RecordUnits::Kind::whole || (kind == RecordUnits::Kind::record && !records) ||
        blank_line(text))
      return false;
    split_cells(text, delim, quoted, cells);
    return cells.size() == ncols && (!records || quotes_paired(cells));
  }
  std::string_view delim;
  bool quoted;
  size_t ncols;
  bool records;
};

// The longest record of several lines that is held whole, so that it may become a row
// as a line of any length may. Any in memory. In a bounded encode, one the budget can
// hold: one that fits a group, or that the room for lines kept whole holds twice (the
// record read, and kept); a longer one keeps its lines as they come. A table's segment,
// whose records of several lines are no rows, holds at most MAX_RECORD_BYTES of one,
// and half the room of a group.
uint64_t record_cap(const EncodeOptions& o) {
  if (!o.count_records) return o.group_bytes ? std::min(MAX_RECORD_BYTES, o.group_bytes / 2) : MAX_RECORD_BYTES;
  if (!o.group_bytes || !o.side_limit) return UINT64_MAX;
  return std::max(o.group_bytes - 1, o.side_limit / 2);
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
                        " bytes the budget leaves them; set a larger --memory-budget");
}

StreamSet EncodeResult::joined() && {
  StreamSet out = std::move(streams);
  out.put("blocks", blocks.take());
  return out;
}

EncodeResult encode_lines(const std::vector<std::string_view>& lines, bool trailing, const EncodeOptions& o) {
  const uint64_t cap = record_cap(o);
  RecordTally tally(o.delim, o, cap);
  StopCheck stop;
  for (const std::string_view line : lines) {
    stop();
    tally.add(line);
  }
  const size_t ncols = tally.modal();
  const RowShape shape(o, ncols, tally.spanning(ncols) > 0);

  // The units, a record's lines joined in a copy of their own.
  struct Unit {
    std::string_view text;
    uint64_t lines;
    RecordUnits::Kind kind;
  };
  std::vector<Unit> units;
  units.reserve(lines.size());
  std::deque<std::string> joined;
  RecordUnits cut(o.delim, o.csv_fields, !o.count_records, tally.open_from(), cap);
  for (const std::string_view line : lines) {
    stop();
    cut.add(line, [&](std::string_view text, uint64_t n, RecordUnits::Kind kind) {
      if (kind != RecordUnits::Kind::line) text = joined.emplace_back(text);
      units.push_back({text, n, kind});
    });
  }

  RowTyping typing(o, ncols);
  std::vector<std::string_view> cells;
  uint64_t n_struct = 0;
  for (size_t u = 0; u < units.size(); ++u) {
    stop();
    if (!shape.row(units[u].text, units[u].kind, cells)) continue;
    ++n_struct;
    if (u == 0) {
      typing.first_line(cells);
    } else {
      typing.add(cells);
    }
  }
  CellRule rule = typing.finish();
  rule.records = shape.records;
  const std::vector<uint8_t> coltypes = typing.types();

  TableWriter writer(coltypes, o, static_cast<u128>(group_count(n_struct, o.row_group)) * ncols, rule);
  std::string row_modes;
  row_modes.reserve(units.size());
  std::string verbatim;
  uint64_t n_verbatim = 0;
  for (const Unit& unit : units) {
    stop();
    if (shape.row(unit.text, unit.kind, cells)) {
      row_modes.push_back('\x01');
      writer.add_row(cells);
    } else {
      row_modes.append(unit.lines, '\0');
      add_verbatim(verbatim, n_verbatim, unit.text, unit.lines);
    }
  }
  writer.finish();
  const uint64_t nunits = row_modes.size();
  return assemble(o, nunits, trailing, coltypes, rule, n_struct, n_verbatim, std::move(row_modes),
                  std::move(verbatim), writer);
}

EncodeResult encode_file_streaming(const std::string& path, const EncodeOptions& options) {
  const FileShape file = probe_file(path, false);
  const uint64_t cap = record_cap(options);

  RecordTally tally(options.delim, options, cap);
  uint64_t lines_seen = 0, longest = 0;
  // A row may be kept whole from the line after the record that starts on the first
  // line (a header row the readers join from its lines takes them as they come).
  uint64_t wholes_from = 1;
  bool first_open = false;
  for_each_line(path, file, [&](std::string_view line) {
    tally.add(line);
    if (line.size() > longest) longest = line.size();
    if (options.csv_fields && (lines_seen == 0 || first_open)) {
      first_open = quote_open_after(line, options.delim, first_open);
      if (!first_open) wholes_from = lines_seen + 1;
    }
    ++lines_seen;
  }, file_changed);
  const size_t ncols = tally.modal();
  // The longest unit the passes hold: a line, or a record of several lines.
  const uint64_t longest_unit = std::max(longest, tally.longest_record());
  EncodeOptions o = options;  // the writer keeps a reference: lives to the end
  const RowShape shape(o, ncols, tally.spanning(ncols) > 0);
  // Calls fn(text, lines, kind, line) for every unit of the file, read again, line being
  // the number of its first line.
  auto each_unit = [&](auto&& fn) {
    RecordUnits cut(o.delim, o.csv_fields, !o.count_records, tally.open_from(), cap);
    uint64_t seen = 0;
    for_each_line(path, file, [&](std::string_view line) {
      cut.add(line, [&](std::string_view text, uint64_t n, RecordUnits::Kind kind) {
        seen += n;
        fn(text, n, kind, seen - n);
      });
    }, file_changed);
    if (seen != lines_seen) file_changed();
  };
  // Whether the row whose first line is line may be kept whole: not in the record that
  // starts on the first line, nor among the lines of a quoted field still open at the
  // end, which the readers read as they come, each a row of its own.
  const auto may_go_whole = [&, open_from = tally.open_from()](uint64_t line) {
    return line >= wholes_from && line < open_from;
  };

  RowTyping typing(o, ncols);
  std::string first_line;  // the first record, held while the rows after it are read
  std::vector<std::string_view> cells;
  RowLengths lengths;  // of the rows that may be kept whole
  uint64_t units = 0, n_struct = 0, kept_whole = 0, held_row = 0;
  each_unit([&](std::string_view text, uint64_t n, RecordUnits::Kind kind, uint64_t line) {
    const bool first = units++ == 0;
    if (first) {
      first_line.assign(text);
      text = first_line;
    }
    if (!shape.row(text, kind, cells)) {
      kept_whole += text.size() + 1;
      return;
    }
    ++n_struct;
    if (may_go_whole(line)) {
      lengths.add(text.size(), n);
    } else {
      held_row = std::max<uint64_t>(held_row, text.size());
    }
    if (first) {
      typing.first_line(cells);
    } else {
      typing.add(cells);
    }
  });
  // What is held to the end whatever the plan: the lines that are no rows, the row modes
  // (a byte a unit), and a line longer than a group's room, which the line reader holds
  // while it is kept. The rows kept whole take what the room leaves after those.
  const uint64_t held_anyway =
      kept_whole + units + (o.group_bytes && longest_unit >= o.group_bytes ? longest_unit : 0);
  // A record of the table's fields longer than the encode holds whole keeps its lines
  // as they come: where those do not fit either, the refusal names it as a row.
  if (const RecordTally::Record past = tally.past_cap(ncols); past.bytes && o.side_limit && held_anyway > o.side_limit)
    throw HeldPastLimit("qcolumnar: a row of the table (the record of " + std::to_string(past.lines) +
                        " lines from line " + std::to_string(past.first + 1) + ") takes " +
                        std::to_string(past.bytes) + " bytes, more than the " + std::to_string(cap) +
                        " bytes the budget holds of one row, and kept as its lines it and the lines that are "
                        "no rows take " + std::to_string(held_anyway) + " bytes, more than the " +
                        std::to_string(o.side_limit) + " bytes the budget leaves them; set a larger --memory-budget");
  check_held(o, held_anyway, "qcolumnar");
  GroupPlan plan;
  plan.row_group = o.row_group;  // without a room for groups, the codec's rows per group
  if (o.group_bytes) {
    const GroupOutline outline =
        outline_groups(lengths, held_row, longest_unit, o.row_group, o.group_bytes,
                       o.side_limit ? o.side_limit - held_anyway : UINT64_MAX);
    // Where far longer rows stay in groups, the rows per group are measured over the rows
    // each choice leaves in them, read again in order.
    std::vector<uint64_t> measured(outline.choices.size(), 0);
    std::vector<std::pair<size_t, GroupSums>> sums;
    std::vector<WholeRows> whole;
    for (size_t i = 0; i < outline.choices.size(); ++i) {
      const GroupOutline::Choice& c = outline.choices[i];
      if (c.plan.row_group) continue;
      sums.emplace_back(i, GroupSums(c.most, c.least, o.group_bytes));
      whole.push_back(c.plan.whole);
    }
    if (!sums.empty()) {
      each_unit([&](std::string_view text, uint64_t, RecordUnits::Kind kind, uint64_t line) {
        if (!shape.row(text, kind, cells)) return;
        const bool may = may_go_whole(line);
        for (size_t i = 0; i < sums.size(); ++i)
          if (!may || !whole[i].take(text.size())) sums[i].second.add(text.size());
      });
      for (const auto& [i, s] : sums) measured[i] = s.best();
    }
    plan = choose_groups(outline, measured);
  }
  o.row_group = plan.row_group;
  check_held(o, held_anyway + plan.whole_bytes + plan.whole_lines, "qcolumnar");
  const uint64_t grouped = n_struct - plan.whole_rows;  // the rows the groups hold
  CellRule rule = typing.finish();
  rule.records = shape.records;
  const std::vector<uint8_t> coltypes = typing.types();
  TableWriter writer(coltypes, o, static_cast<u128>(group_count(grouped, o.row_group)) * ncols, rule);
  std::string row_modes;
  row_modes.reserve(static_cast<size_t>(units));
  std::string verbatim;
  uint64_t n_verbatim = 0, written = 0, structured = 0;
  try {
    each_unit([&](std::string_view text, uint64_t n, RecordUnits::Kind kind, uint64_t line) {
      ++written;
      if (shape.row(text, kind, cells) && !(may_go_whole(line) && plan.whole.take(text.size()))) {
        if (++structured > grouped) file_changed();
        row_modes.push_back('\x01');
        writer.add_row(cells);
      } else {
        row_modes.append(n, '\0');
        add_verbatim(verbatim, n_verbatim, text, n);
        check_held(o, row_modes.size() + verbatim.size(), "qcolumnar");
      }
    });
    if (written != units || structured != grouped) file_changed();
    writer.finish();
  } catch (const CellTypeMismatch&) {
    file_changed();
  }
  const uint64_t nunits = row_modes.size();
  return assemble(o, nunits, file.trailing, coltypes, rule, grouped, n_verbatim, std::move(row_modes),
                  std::move(verbatim), writer);
}

}  // namespace qz7::qcolumnar

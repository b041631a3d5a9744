/*
 * Rebuilds a delimited text table, byte for byte, from up to four streams: meta, text, ids and
 * nums. Control runs in one fixed order: the head, then the code and cell count of each line, then
 * each column in descriptor order, then rendering line by line. The line pass comes first because
 * its cell counts tell how many cells a column has and which rows pair a child with its parent.
 * The streams are shared cursors, so a read skipped or moved shifts what later reads see. Items
 * stay views into the caller's bytes, which must outlive the decoding. Counts are checked against
 * the bytes left before they size a list, and the result must match the recorded size and
 * checksum.
 */
#include "columnar_decoder.h"

#include <algorithm>
#include <cstring>

#include <lzma.h>

#include "codecs/columnar/conditional_rank.h"
#include "codecs/columnar/layout.h"
#include "codecs/columnar/recency_rank.h"
#include "codecs/columnar/value_format.h"
#include "framework/support/errors.h"
#include "framework/support/interrupt.h"
#include "framework/support/varint.h"

namespace qz7::columnar {

namespace {

// Items of the "text" list, read in order.
class ItemReader {
 public:
  // Newlines separate items and do not end them: "a\n" holds two items, "a" and an empty one.
  // Empty data can stand for no items or for one empty item, so only the number of calls to next()
  // tells which.
  explicit ItemReader(std::string_view data) : rest_(data) {}
  std::string_view next() {
    if (finished_) corrupt("too few items in stream text");
    ++count_;
    const void* nl = rest_.empty() ? nullptr : std::memchr(rest_.data(), '\n', rest_.size());
    if (!nl) {
      // Without another newline the rest is the last item, even when empty. The flag is needed
      // because an empty rest_ alone does not mean the end.
      finished_ = true;
      std::string_view item = rest_;
      rest_ = {};
      return item;
    }
    std::string_view item(rest_.data(), static_cast<const char*>(nl) - rest_.data());
    rest_.remove_prefix(item.size() + 1);
    return item;
  }
  // Items left can be no more than the separators left, plus one.
  size_t most_left() const { return finished_ ? 0 : rest_.size() + 1; }
  // When nothing was read the data must be empty; otherwise the last item must have been taken.
  // After reading only "a" from "a\n", rest_ is empty but the final empty item is still owed, so
  // finished_ is what counts here.
  void expect_end() const {
    if (count_ == 0 ? !rest_.empty() : !finished_) corrupt("trailing items in stream text");
  }

 private:
  std::string_view rest_;
  size_t count_ = 0;
  bool finished_ = false;
};

// One column while it is decoded and rendered. Only the lists its kind needs are filled, and a
// child column reads ids, or forms and values, straight from its parent's entry.
struct Column {
  const ColumnDescriptor* desc = nullptr;
  uint64_t present = 0;                  // cells of this column
  std::vector<std::string_view> items;   // plain: per cell; vocab: vocabulary; numeric: verbatim cells
  std::vector<uint32_t> ids;             // vocab: stored id per cell
  std::vector<uint32_t> forms;           // numeric: per cell, empty when all are kFormDefault
  // Shorter than the cell count when some cells are empty or verbatim, so a walk needs one cursor
  // for cells and another for values.
  std::vector<int64_t> values;           // numeric: per value cell
  std::vector<uint32_t> listed;          // quote exceptions, ascending
  // Rendering cursors.
  size_t cell = 0, value = 0, verbatim = 0, quote = 0;
};

// Must agree with the encoder's test: a cell that fails it has no code in "nums" and leaves every
// predictor's state unchanged.
inline bool is_value(uint32_t form) { return form != kFormEmpty && form != kFormVerbatim; }

// Holds all decoding state. Column::desc points into meta.descriptors, so meta must stay unchanged
// once read_columns() has begun.
struct Decoder {
  Meta meta;
  std::vector<uint8_t> line_codes;
  std::vector<uint32_t> row_cells;
  std::vector<std::string_view> verbatim_lines;
  std::vector<Column> columns;  // by column index
  ItemReader text;
  ByteReader side;  // "meta": the head, then the side information
  ByteReader ids, nums;
  StopCheck stop;  // of every pass over the lines, rows or cells

  Decoder(std::string_view m, std::string_view t, std::string_view i, std::string_view n)
      : text(t), side(m, kMeta), ids(i, kIds), nums(n, kNums) {}

  // The `count` listed codes of a Coverage into codes (already as long as the
  // entries and all 0).
  void read_listed(std::vector<uint32_t>& codes, uint64_t count, bool byte_codes) {
    // An entry takes at least two bytes, so a count above the bytes left cannot be honest. This
    // bounds the loop before it starts.
    if (count > codes.size() || count > side.remaining()) corrupt("bad list in stream meta");
    uint64_t next = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t gap = side.varint();
      // next never exceeds codes.size(), so the subtraction cannot wrap. Gaps count the entries
      // skipped since the last listed one: gaps 2, 0, 3 name entries 2, 3 and 7.
      if (gap >= codes.size() - next) corrupt("bad list in stream meta");
      next += gap;
      const uint64_t code = byte_codes ? side.byte() : side.varint();
      // Zero is what unlisted entries hold, so listing it would be redundant and is refused.
      if (code == 0 || code > UINT32_MAX) corrupt("bad list in stream meta");
      codes[next++] = static_cast<uint32_t>(code);
    }
  }

  // An empty forms list means that the column stored no forms, not that it has no cells.
  uint32_t form_at(const Column& c, size_t i) const { return c.forms.empty() ? kFormDefault : c.forms[i]; }

  // Reads the positions of the cells that differ from the column's usual quoting, as gaps like
  // those of read_listed(). They come out strictly ascending, which lets render_cell() follow them
  // with a single cursor.
  void read_quotes(Column& col) {
    if (col.desc->quotes == QuoteMode::none) return;
    const uint64_t count = side.varint();
    if (count > col.present || count > side.remaining()) corrupt("bad quote list");
    col.listed.reserve(count);
    uint64_t next = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t gap = side.varint();
      if (gap >= col.present - next) corrupt("bad quote list");
      next += gap;
      col.listed.push_back(static_cast<uint32_t>(next));
      ++next;
    }
  }

  // A child and its parent must each stand in at least half of the rows, so that
  // walking the rows costs no more than the cells read.
  void check_walk(const Column& col) const {
    // With 5 rows, a column present in 2 fails (4 < 5) and one present in 3 passes.
    const uint64_t rows = row_cells.size();
    if (col.present * 2 < rows || columns[col.desc->parent].present * 2 < rows) corrupt("bad parent column");
  }

  // Takes the vocabulary from "text", then one code per cell from "ids", and turns each code into
  // a stored id. The ids are kept after use because a child column may use them as context keys.
  void read_vocab(Column& col) {
    const ColumnDescriptor& s = *col.desc;
    // Checked before the reserve, so that a huge recorded size cannot ask for memory the text
    // could never fill.
    if (s.vocab_size > text.most_left()) corrupt("vocabulary larger than stream text");
    col.items.reserve(s.vocab_size);
    for (uint64_t i = 0; i < s.vocab_size; ++i) col.items.push_back(text.next());
    if (col.present > ids.remaining()) corrupt("too few codes in stream ids");
    col.ids.reserve(col.present);
    const uint64_t size = s.vocab_size;
    switch (s.coding) {
      case VocabCoding::rank:
        for (uint64_t i = 0; i < col.present; ++i) {
          stop();
          const uint64_t code = ids.varint();
          if (code >= size) corrupt("bad vocabulary code");
          col.ids.push_back(static_cast<uint32_t>(code));
        }
        break;
      case VocabCoding::recency: {
        RecencyRanks ranks(col.present, size);
        uint64_t fresh = 0;
        for (uint64_t i = 0; i < col.present; ++i) {
          stop();
          const uint64_t code = ids.varint();
          uint32_t id;
          // Code 0 brings in the next unused item, so the vocabulary must be stored in order of
          // first appearance. Any other code is a recency rank plus one: code 1 takes rank 0.
          if (code == 0) {
            if (fresh >= size) corrupt("bad vocabulary code");
            id = static_cast<uint32_t>(fresh++);
            if (!ranks.add_new(id)) corrupt("bad vocabulary code");
          } else if (!ranks.take(code - 1, id)) {
            corrupt("bad vocabulary code");
          }
          col.ids.push_back(id);
        }
        break;
      }
      case VocabCoding::context: {
        check_walk(col);
        const Column& par = columns[s.parent];
        const uint64_t sentinel = par.desc->vocab_size;
        // One list per parent item, plus one under the sentinel key for rows too short to hold the
        // parent column.
        ConditionalRanks ranks(sentinel + 1, false);
        const uint32_t c = s.index, p = s.parent;
        size_t ip = 0;
        for (size_t r = 0; r < row_cells.size() && col.ids.size() < col.present; ++r) {
          stop();
          uint32_t key = static_cast<uint32_t>(sentinel);
          // The parent cursor moves before the child is tested: a row with the parent but not the
          // child must still use up a parent cell, or all later pairs would be off.
          if (row_cells[r] > p) key = par.ids[ip++];
          if (row_cells[r] <= c) continue;
          const uint64_t code = ids.varint();
          const size_t listed = ranks.size(key);
          uint32_t id;
          // Codes below the key's list length are positions in that list; higher ones are a stored
          // id plus that length. With 3 items listed, code 1 takes the item at position 1 and code
          // 5 adds id 2. The length must be read before the list changes.
          if (code < listed) {
            id = ranks.take(key, code);
          } else {
            if (code - listed >= size) corrupt("bad vocabulary code");
            id = static_cast<uint32_t>(code - listed);
            ranks.add(key, id);
          }
          col.ids.push_back(id);
        }
        break;
      }
    }
  }

  // Width 0 means a varint; any other width is a fixed number of bytes per code.
  int64_t read_code(const ColumnDescriptor& s) {
    const uint64_t z = s.width ? nums.fixed(s.width) : nums.varint();
    return unzigzag(z);
  }

  // Settles the form of each cell first, which gives the number of values and pulls the verbatim
  // items from "text", and then adds each stored difference to a guess. The guess must be formed
  // from the same state as in the encoder's numeric_codes().
  void read_numeric(Column& col) {
    const ColumnDescriptor& s = *col.desc;
    uint64_t values = col.present;
    // A varint takes at least one byte, so width 0 divides by 1. With 10 bytes left, width 4
    // allows at most 2 values.
    const uint64_t most_values = nums.remaining() / (s.width ? s.width : 1);
    if (s.forms) {
      const uint8_t mode = side.byte();
      if (mode == static_cast<uint8_t>(Coverage::every)) {
        if (col.present > side.remaining()) corrupt("too few form codes in stream meta");
        col.forms.reserve(col.present);
        for (uint64_t i = 0; i < col.present; ++i) {
          stop();
          const uint64_t f = side.varint();
          if (f > UINT32_MAX) corrupt("bad form code");
          col.forms.push_back(static_cast<uint32_t>(f));
        }
      } else if (mode == static_cast<uint8_t>(Coverage::listed)) {
        // Every unlisted cell is a value of at least one byte in "nums".
        const uint64_t count = side.varint();
        // The first test keeps the subtraction in the second from wrapping.
        if (count > col.present || col.present - count > most_values) corrupt("too few codes in stream nums");
        col.forms.assign(col.present, kFormDefault);
        read_listed(col.forms, count, false);
      } else {
        corrupt("bad form list");
      }
      values = 0;
      // The verbatim items of this column are taken here in cell order, before any later column
      // reads from "text".
      for (uint32_t f : col.forms) {
        if (is_value(f)) {
          ++values;
        } else if (f == kFormVerbatim) {
          col.items.push_back(text.next());
        }
      }
    }
    if (values > most_values) corrupt("too few codes in stream nums");
    col.values.reserve(values);
    // Wrapping arithmetic: a crafted value may be anything; rendering checks its range.
    auto add = [](int64_t a, int64_t b) {
      return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    };
    if (s.predictor == Predictor::none || s.predictor == Predictor::previous) {
      // Starts at 0, so the first value is stored whole under either predictor. Differences 5, 2,
      // -1 give 5, 7, 6 with Predictor::previous.
      int64_t prev = 0;
      for (uint64_t i = 0; i < values; ++i) {
        stop();
        const int64_t v = add(s.predictor == Predictor::previous ? prev : 0, read_code(s));
        col.values.push_back(v);
        prev = v;
      }
      return;
    }
    check_walk(col);
    const Column& par = columns[s.parent];
    const bool by_context = s.predictor == Predictor::context;
    const uint64_t sentinel = by_context ? par.desc->vocab_size : 0;
    std::vector<int64_t> last;
    std::vector<uint8_t> seen;
    if (by_context) {
      last.assign(sentinel + 1, 0);
      seen.assign(sentinel + 1, 0);
    }
    const uint32_t c = s.index, p = s.parent;
    size_t ic = 0, ip = 0, vp = 0;
    int64_t dense = 0, prev = 0;
    for (size_t r = 0; r < row_cells.size() && ic < col.present; ++r) {
      stop();
      // Keeps the parent's value from before this row for Predictor::previous_row. With parent
      // values 10 and 12, the second row guesses 12 from the same row and 10 from the previous
      // one.
      const int64_t dense_before = dense;
      uint64_t key = sentinel;
      if (row_cells[r] > p) {
        if (by_context) {
          key = par.ids[ip];
        } else if (is_value(form_at(par, ip))) {
          // When the parent cell is missing, empty or verbatim, dense keeps the last value seen,
          // or 0 if there was none. Both row predictors then guess the same number.
          dense = par.values[vp++];
        }
        ++ip;
      }
      if (row_cells[r] <= c) continue;
      // ic counts every child cell, while a cell without a value reads no code and updates neither
      // prev nor last.
      if (!is_value(form_at(col, ic++))) continue;
      int64_t guess;
      switch (s.predictor) {
        case Predictor::same_row:
          guess = dense;
          break;
        case Predictor::previous_row:
          guess = dense_before;
          break;
        default:
          // A key seen before gives the child's last value beside it; a new key falls back to the
          // child's previous value. For keys A, B, A and values 5, 9, 6 the guesses are 0, 5, 5.
          guess = seen[key] ? last[key] : prev;
          break;
      }
      const int64_t v = add(guess, read_code(s));
      if (by_context) {
        last[key] = v;
        seen[key] = 1;
      }
      col.values.push_back(v);
      prev = v;
    }
  }

  void read_columns() {
    columns.resize(meta.columns);
    // Cells per column: rows with more cells than the column's index.
    std::vector<uint64_t> rows_with(meta.columns + 1, 0);
    // In range because read_lines() refuses a row with more than meta.columns cells.
    for (uint32_t n : row_cells) ++rows_with[n];
    uint64_t running = 0;
    // A row of n cells holds columns 0 to n - 1, so summing from the right counts the rows that
    // reach each column. Rows of 3, 1 and 3 cells give counts of 3, 2 and 2.
    for (uint64_t c = meta.columns; c-- > 0;) {
      running += rows_with[c + 1];
      columns[c].present = running;
    }
    // Descriptor order is also the order of the data in all the streams. A parent must come before
    // its children, since they read its descriptor, ids, forms and values.
    for (const ColumnDescriptor& s : meta.descriptors) {
      Column& col = columns[s.index];
      col.desc = &s;
      read_quotes(col);
      switch (s.kind) {
        case Kind::plain:
          if (col.present > text.most_left()) corrupt("too few items in stream text");
          col.items.reserve(col.present);
          for (uint64_t i = 0; i < col.present; ++i) {
            stop();
            col.items.push_back(text.next());
          }
          break;
        case Kind::vocab:
          read_vocab(col);
          break;
        default:
          read_numeric(col);
          break;
      }
    }
  }

  // Reads the code of every line first, then walks the codes to collect verbatim lines and cell
  // counts. Verbatim lines therefore lie in "text" ahead of all column items, and the counts of
  // ragged rows follow the whole code list in "meta".
  void read_lines() {
    line_codes.assign(meta.lines, 0);
    const uint8_t mode = side.byte();
    if (mode == static_cast<uint8_t>(Coverage::every)) {
      if (meta.lines > side.remaining()) corrupt("too few line codes in stream meta");
      for (auto& code : line_codes) code = side.byte();
    } else if (mode == static_cast<uint8_t>(Coverage::listed)) {
      std::vector<uint32_t> listed(meta.lines, 0);
      read_listed(listed, side.varint(), true);
      for (size_t i = 0; i < listed.size(); ++i) line_codes[i] = static_cast<uint8_t>(listed[i]);
    } else if (mode != static_cast<uint8_t>(Coverage::none)) {
      corrupt("bad line codes");
    }
    for (uint8_t code : line_codes) {
      stop();
      const uint8_t kind = code & kLineKindMask;
      // Refuses unknown bits, unknown kinds and a verbatim line with the carriage return flag,
      // which would have no effect because such a line carries its own ending.
      if ((code & ~(kLineKindMask | kCrFlip)) || kind > kVerbatimLine || (kind == kVerbatimLine && code != kind))
        corrupt("bad line code");
      if (kind == kVerbatimLine) {
        verbatim_lines.push_back(text.next());
        continue;
      }
      uint64_t n = meta.usual_cells;
      if (kind == kRaggedRow) n = side.varint();
      // The upper bound is what keeps the later indexing by cell count and column within the
      // lists.
      if (n == 0 || n > meta.columns) corrupt("bad cell count");
      row_cells.push_back(static_cast<uint32_t>(n));
    }
  }

  // Appends the column's next cell and moves its cursors, so it must be called exactly once per
  // cell, from the top row down.
  void render_cell(std::string& out, Column& col, std::string& scratch) {
    const ColumnDescriptor& s = *col.desc;
    bool quoted = false;
    if (s.quotes != QuoteMode::none) {
      const bool listed = col.quote < col.listed.size() && col.listed[col.quote] == col.cell;
      if (listed) ++col.quote;
      // In listed mode the listed cells are the quoted ones; in the other mode they are the ones
      // left unquoted.
      quoted = listed == (s.quotes == QuoteMode::listed);
    }
    std::string_view text_cell;
    bool is_text = true;
    switch (s.kind) {
      case Kind::plain:
        text_cell = col.items[col.cell];
        break;
      case Kind::vocab:
        text_cell = col.items[col.ids[col.cell]];
        break;
      default: {
        const uint32_t f = form_at(col, col.cell);
        if (f == kFormEmpty) {
          text_cell = {};
        } else if (f == kFormVerbatim) {
          text_cell = col.items[col.verbatim++];
        } else {
          is_text = false;
          // An unquoted number is rendered straight into out. A quoted one goes through scratch,
          // so that its text can pass the quote doubling below.
          std::string& dst = quoted ? scratch : out;
          if (quoted) scratch.clear();
          if (!render_value(dst, s, col.values[col.value++], f)) corrupt("bad numeric value");
          text_cell = quoted ? std::string_view(scratch) : std::string_view();
        }
        break;
      }
    }
    ++col.cell;
    if (!quoted) {
      // A number is already in out at this point, so only text is appended.
      if (is_text) out.append(text_cell);
      return;
    }
    out.push_back('"');
    // A quote inside a quoted cell is doubled: a"b becomes "a""b". An empty quoted cell comes out
    // as two quotes.
    for (char ch : text_cell) {
      out.push_back(ch);
      if (ch == '"') out.push_back('"');
    }
    out.push_back('"');
  }

  std::string render(uint64_t max_output) {
    std::string out;
    std::string scratch;
    const bool cr_default = meta.flags & kFlagCrDefault;
    size_t row = 0, verbatim = 0;
    for (size_t li = 0; li < line_codes.size(); ++li) {
      stop();
      // Newlines go between lines; whether one follows the last line is decided by kFlagTrailingNl
      // after the loop.
      if (li) out.push_back('\n');
      const uint8_t code = line_codes[li];
      if ((code & kLineKindMask) == kVerbatimLine) {
        out.append(verbatim_lines[verbatim++]);
      } else {
        const uint32_t n = row_cells[row++];
        for (uint32_t c = 0; c < n; ++c) {
          if (c) out.push_back(meta.delimiter);
          render_cell(out, columns[c], scratch);
          // Tested after each cell and not just each line, because short codes can repeat a long
          // vocabulary item many times within one row.
          if (out.size() > max_output) corrupt("output longer than recorded or beyond the decode limit");
        }
        // The flip bit inverts the table's default: a carriage return is written when exactly one
        // of the two is set.
        if (cr_default != ((code & kCrFlip) != 0)) out.push_back('\r');
      }
      if (out.size() > max_output) corrupt("output longer than recorded or beyond the decode limit");
    }
    if (meta.flags & kFlagTrailingNl) out.push_back('\n');
    if (out.size() > max_output) corrupt("output longer than recorded or beyond the decode limit");
    return out;
  }
};

}  // namespace

// Accepts the streams in any order, but each at most once and under a known name. Only "meta" is
// required; an absent stream is read as empty, and fails later if a column needs data from it.
std::string decode_table(const std::vector<std::pair<std::string_view, std::string_view>>& streams,
                         uint64_t max_output) {
  // The order fixes the indexes into found, which the Decoder constructor call relies on.
  static const char* const kNames[] = {kMeta, kText, kIds, kNums};
  constexpr size_t kCount = sizeof kNames / sizeof kNames[0];
  std::string_view found[kCount];
  bool have[kCount] = {};
  uint64_t total = 0;
  for (const auto& [name, bytes] : streams) {
    size_t k = 0;
    while (k < kCount && name != kNames[k]) ++k;
    if (k == kCount) corrupt("unknown stream " + std::string(name));
    if (have[k]) corrupt("duplicate stream " + std::string(name));
    have[k] = true;
    found[k] = bytes;
    total += bytes.size();
  }
  if (!have[0]) corrupt("missing stream meta");
  Decoder d(found[0], found[1], found[2], found[3]);
  d.meta = read_meta(d.side, total + 64);
  d.read_lines();
  d.read_columns();
  // Every stream must be used up exactly, so surplus data is refused before any output is built.
  d.side.expect_end();
  d.text.expect_end();
  d.ids.expect_end();
  d.nums.expect_end();
  // The recorded size bounds the output; size and CRC-32 must both match at the end.
  std::string out = d.render(std::min(max_output, d.meta.size));
  // The size is compared as well because render() only stops output that is too long, not output
  // that is too short.
  if (out.size() != d.meta.size ||
      lzma_crc32(reinterpret_cast<const uint8_t*>(out.data()), out.size(), 0) != d.meta.crc)
    corrupt("output does not match its recorded size and checksum");
  return out;
}

}  // namespace qz7::columnar

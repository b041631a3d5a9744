// Cells of a delimited line, the number and integer forms of a cell, column typing
// and zone maps.
//
// Lines and cells are Latin-1 bytes (one byte, one character); every function here
// works on views and allocates nothing per cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/qcolumnar/layout.h"
#include "framework/pushdown/numbers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qz7::qcolumnar {

// Calls emit(cell) for every cell of line, left to right. Naive: line cut at every
// occurrence of delim, leftmost first, without overlap. Quote-aware: a field whose
// first character is a double quote runs to its closing quote (a doubled quote stays
// inside) and on to the next delimiter; an unclosed quote runs to the end of the line.
// Either way joining the cells with delim gives line back, and there is at least one
// cell. REQUIRES: delim is not empty.
template <typename Emit>
void for_each_cell(std::string_view line, std::string_view delim, bool quote_aware, Emit&& emit) {
  const char* base = line.data();
  const size_t n = line.size();
  const size_t d = delim.size();
  auto find_delim = [&](size_t from) -> size_t {
    if (from >= n) return std::string_view::npos;
    const void* hit = d == 1 ? std::memchr(base + from, delim[0], n - from)
                             : memmem(base + from, n - from, delim.data(), d);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - base) : std::string_view::npos;
  };
  size_t s = 0;
  while (true) {
    size_t i = s;
    if (quote_aware && i < n && base[i] == '"') {
      ++i;
      while (true) {
        const void* q = i < n ? std::memchr(base + i, '"', n - i) : nullptr;
        if (!q) {
          i = n;
          break;
        }
        i = static_cast<size_t>(static_cast<const char*>(q) - base);
        if (i + 1 < n && base[i + 1] == '"') {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
    }
    const size_t hit = find_delim(i);
    if (hit == std::string_view::npos) {
      emit(line.substr(s));
      return;
    }
    emit(line.substr(s, hit - s));
    s = hit + d;
  }
}


// The "\n" bytes of a buffer, one after another, found 16 bytes at a time (cells are
// short, so a memchr call per cell would cost more than the search).
class NewlineScanner {
 public:
  NewlineScanner(const char* p, const char* end) : block_(p), end_(end) { load(); }
  // The next "\n" not handed out yet, or end when there is none.
  const char* next() {
    while (mask_ == 0) {
      block_ += 16;
      if (block_ >= end_) return end_;
      load();
    }
    const char* at = block_ + __builtin_ctz(mask_);
    mask_ &= mask_ - 1;
    return at;
  }

 private:
  void load() {
    const size_t left = static_cast<size_t>(end_ - block_);
#if defined(__SSE2__)
    if (left >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block_));
      mask_ = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
      return;
    }
#endif
    mask_ = 0;
    for (size_t i = 0; i < left && i < 16; ++i)
      if (block_[i] == '\n') mask_ |= 1u << i;
  }
  const char* block_;
  const char* end_;
  uint32_t mask_ = 0;
};

// The ends of the cells of a block payload, one after another: each "\n"; with
// records (CellRule::records), each "\n" outside double quotes, the quotes of a cell
// counted from its start.
class CellEnds {
 public:
  CellEnds(const char* p, const char* end, bool records) : scan_(p, end), cell_(p), end_(end), records_(records) {}
  // The end of the next cell: its "\n", or end.
  const char* next() {
    const char* nl = scan_.next();
    if (!records_) return nl;
    size_t quotes = 0;
    for (const char* from = cell_;; from = nl + 1, nl = scan_.next()) {
      for (const char* q = from; (q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(nl - q))));
           ++q)
        ++quotes;
      if (nl == end_ || quotes % 2 == 0) break;
    }
    cell_ = nl == end_ ? end_ : nl + 1;
    return nl;
  }

 private:
  NewlineScanner scan_;
  const char* cell_;
  const char* end_;
  bool records_;
};

// The cells of a block payload (cleared first): its text cut at every cell end
// (CellEnds).
void payload_cells(std::string_view payload, std::vector<std::string_view>& out, bool records = false);

// The number of cells of a block payload: one more than its cell ends.
size_t count_cells_of_payload(std::string_view payload, bool records = false);

// Hands out the cells of a block payload by increasing row number, walking it once.
class PayloadWalker {
 public:
  explicit PayloadWalker(std::string_view payload, bool records = false)
      : p_(payload.data()), end_(payload.data() + payload.size()), scan_(p_, end_, records) {}
  // The cell of row r. REQUIRES: r below the cell count, and not below the last r asked.
  std::string_view cell(size_t r) {
    while (row_ < r) {
      p_ = scan_.next() + 1;
      ++row_;
    }
    // The newline ending row r is the scanner's next one: peek by copying it.
    CellEnds peek = scan_;
    return {p_, static_cast<size_t>(peek.next() - p_)};
  }

 private:
  const char* p_;
  const char* end_;
  CellEnds scan_;
  size_t row_ = 0;
};

// Whether a CSV field is still open at the end of line (read as for_each_cell's
// quote-aware split reads it), open telling whether one was open at its start: the
// line then starts inside that field, which runs to its closing quote. With delims,
// *delims is set to the number of delimiters of the line outside quoted fields (the
// fields the line adds to its record). REQUIRES: delim is not empty.
bool quote_open_after(std::string_view line, std::string_view delim, bool open, size_t* delims = nullptr);

// Follows CSV text across the lines of its records as RFC 4180 reads it: a field that
// starts with a double quote runs to the quote that closes it (a doubled quote stays
// inside), line breaks included, and on to the next delimiter. A line fed and ended
// with end_line leaves the state quote_open_after gives for it. A line may come in
// pieces of any size, except that a delimiter of more than one byte must lie within
// one piece. REQUIRES: delim is not empty.
class QuoteFollower {
 public:
  explicit QuoteFollower(std::string_view delim) : delim_(delim) {}
  // Bytes of the current line, its line feed left out.
  void feed(std::string_view text);
  // The end of the current line: true when a quoted field is still open there, so
  // that the record goes on in the next line.
  bool end_line();
  // Whether a quoted field is open after the lines ended so far.
  bool open() const { return quoted_; }
  // The next line starts a record of its own.
  void reset() { quoted_ = closing_ = false, field_start_ = true; }

 private:
  std::string_view delim_;
  bool quoted_ = false;
  bool closing_ = false;  // the last byte fed is a quote inside a quoted field
  bool field_start_ = true;
};

// Follows the lines of a table batch as the table reads its records: a quote opens a
// quoted field only at the start of a field, and a quoted field ends only at a quote
// followed by the delimiter or the line's end (a CR right before the line's end counts
// as its end; a doubled quote stays inside). A record of several lines runs from a line
// that leaves such a field open to the line that ends with every field closed. A quote
// that ends the open field anywhere else (before other text) breaks the record: its
// lines are rows one by one, and the line that broke it is read afresh, as a row of its
// own or the first line of a record. So a line whose quotes make no such fields never
// takes the lines after it, however many stray quotes a batch holds. Lines come in
// pieces as QuoteFollower's do. REQUIRES: delim is not empty.
class RecordFollower {
 public:
  explicit RecordFollower(std::string_view delim) : record_(delim), line_(delim) {}
  // Bytes of the current line, its line feed left out.
  void feed(std::string_view text);
  // The end of the current line: true when a record is open there, so that it goes on
  // in the next line.
  bool end_line();
  // Whether a record is open after the lines ended so far.
  bool open() const { return open_; }
  // Whether the last line ended broke the record that was open before it (its lines
  // before that one are rows; the line itself was read afresh).
  bool broke() const { return broke_; }
  // The next line starts a record of its own (a batch ends): a record open here is none.
  void reset();

 private:
  // One reading of RFC 4180 fields, broken by a quote that ends a field before other text.
  class Fields {
   public:
    explicit Fields(std::string_view delim) : delim_(delim) {}
    void feed(std::string_view text);
    // The end of the line: true when a quoted field is open there and nothing broke.
    bool end_line();
    bool broken() const { return broken_; }
    // The state at a line's start: inside a quoted field or at the start of a record.
    void start(bool quoted) { quoted_ = quoted, pending_ = Pending::none, broken_ = false, field_start_ = true; }

   private:
    // What the last bytes fed leave undecided in a quoted field: a quote (a doubled one,
    // or the end of the field), or a quote and a CR (the end of the field if the line
    // ends there).
    enum class Pending { none, quote, quote_cr };
    std::string_view delim_;
    bool quoted_ = false, broken_ = false, field_start_ = true;
    Pending pending_ = Pending::none;
  };
  Fields record_;  // the open record's reading, from the line that opened it
  Fields line_;    // the current line read afresh
  bool open_ = false, broke_ = false;
};

// Lines of a text as ranges [first, last] of line numbers (from 0), ascending, apart.
using LineRanges = std::vector<std::pair<uint64_t, uint64_t>>;

// Whether ranges have that form: first <= last in each, and each after the one before
// it with a line between them or none (they may touch).
bool well_formed(const LineRanges& ranges);

// Tells, for lines asked in increasing order, whether a line lies in one of ranges.
class LineRangeCursor {
 public:
  explicit LineRangeCursor(const LineRanges& ranges) : ranges_(ranges) {}
  bool covers(uint64_t line) {
    while (k_ < ranges_.size() && ranges_[k_].second < line) ++k_;
    return k_ < ranges_.size() && ranges_[k_].first <= line;
  }

 private:
  const LineRanges& ranges_;
  size_t k_ = 0;
};

// The cells of line (cleared first). REQUIRES: delim is not empty.
void split_cells(std::string_view line, std::string_view delim, bool quote_aware, std::vector<std::string_view>& out);

// The number of cells of line. REQUIRES: delim is not empty.
size_t count_cells(std::string_view line, std::string_view delim, bool quote_aware);

// The CSV field rule for one cell (RFC 4180): a cell of two characters or more that
// starts and ends with a double quote stands for the text between them, each doubled
// quote in it (pairs taken left to right) made single; any other cell for itself. A
// view of the cell, or of scratch when a doubled quote was undone.
std::string_view csv_field_value(std::string_view cell, std::string& scratch);

// A cell's value in a table whose cells are CSV fields: the CR of a CR LF line end
// dropped from the line's last cell (last), then csv_field_value.
inline std::string_view csv_cell_value(std::string_view cell, bool last, std::string& scratch) {
  if (last && !cell.empty() && cell.back() == '\r') cell.remove_suffix(1);
  return csv_field_value(cell, scratch);
}

// The value of a cell under a table's cell rule (layout.h), last when it is its line's
// last cell: csv_cell_value when its cells are CSV fields; the cell without the CR of a
// CR LF line end under the plain split's values; else the cell itself.
inline std::string_view cell_value(const CellRule& rule, std::string_view cell, bool last, std::string& scratch) {
  if (!rule.csv_values) return cell;
  if (rule.quotes) return csv_cell_value(cell, last, scratch);
  if (last && !cell.empty() && cell.back() == '\r') cell.remove_suffix(1);
  return cell;
}

// The value of a canonical integer text: "0", "-0", or an optional "-" then a digit
// 1-9 and more digits, within the 64-bit signed range. nullopt otherwise.
std::optional<int64_t> canonical_int(std::string_view v);

// Types the columns of structured rows one cell at a time, as a column's type over
// all its cells: T_INT when every cell is a canonical integer, else T_DEC when every
// cell parses as a number, else T_TEXT (also for a column without cells).
class ColumnTyper {
 public:
  explicit ColumnTyper(size_t ncols) : int_ok_(ncols, 1), dec_ok_(ncols, 1), has_(ncols, 0) {}
  void add(size_t c, std::string_view cell) {
    has_[c] = 1;
    if (int_ok_[c] && !canonical_int(cell)) int_ok_[c] = 0;
    if (!int_ok_[c] && dec_ok_[c] && !parse_float(cell)) dec_ok_[c] = 0;
  }
  uint8_t type(size_t c) const {
    if (!has_[c]) return T_TEXT;
    if (int_ok_[c]) return T_INT;
    return dec_ok_[c] ? T_DEC : T_TEXT;
  }
  std::vector<uint8_t> types() const {
    std::vector<uint8_t> t(has_.size());
    for (size_t c = 0; c < t.size(); ++c) t[c] = type(c);
    return t;
  }

 private:
  std::vector<uint8_t> int_ok_, dec_ok_, has_;
};

// The type of a column from all its cells (ColumnTyper over one column).
uint8_t col_type(const std::vector<std::string_view>& vals);

// Appends the zone map of one block to index: T_INT the signed varints of the
// smallest and largest value, T_DEC the two little-endian doubles (a later value
// replaces an extreme only when strictly beyond it, so a leading NaN stays and equal
// values keep the first), any other type nothing. Throws ValueError for an empty
// list, or a cell that is no canonical integer (T_INT) or number (T_DEC).
void encode_zonemap(uint8_t coltype, const std::vector<std::string_view>& vals, std::string& index);

}  // namespace qz7::qcolumnar

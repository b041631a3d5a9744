#include "table_split.h"

#include <cstring>

#include "codecs/columnar/layout.h"
#include "framework/support/interrupt.h"
#include "framework/support/progress.h"

namespace qz7::columnar {

namespace {

struct Cell {
  std::string_view text;
  bool quoted;
};

// The content of a cell that is exactly one quoted field ("...", with "" for each
// quote inside), unescaped into the table's storage when needed; false otherwise.
bool unwrap_quoted(std::string_view cell, std::string_view& content, Table& table) {
  if (cell.size() < 2 || cell.front() != '"' || cell.back() != '"') return false;
  const std::string_view inner = cell.substr(1, cell.size() - 2);
  bool doubled = false;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '"') continue;
    if (i + 1 == inner.size() || inner[i + 1] != '"') return false;
    doubled = true;
    ++i;
  }
  content = inner;
  if (doubled) {
    std::string& u = table.unescaped.emplace_back();
    for (size_t i = 0; i < inner.size(); ++i) {
      u.push_back(inner[i]);
      if (inner[i] == '"') ++i;
    }
    content = u;
  }
  return true;
}

// Splits one line (without its "\r") into cells; false when it is no clean row.
// Without quote awareness every delimiter splits, but a cell that is exactly one
// quoted field is still stored as its content with a quote mark: only the way the
// cells are stored differs, never where they end.
bool split_row(std::string_view s, char delim, bool quote_aware, std::vector<Cell>& cells, Table& table) {
  cells.clear();
  const size_t n = s.size();
  const char* base = s.data();
  size_t pos = 0;
  while (true) {
    if (cells.size() >= kMaxCells) return false;
    if (quote_aware && pos < n && base[pos] == '"') {
      size_t i = pos + 1;
      bool doubled = false;
      size_t close;
      while (true) {
        const void* q = std::memchr(base + i, '"', n - i);
        if (!q) return false;
        const size_t k = static_cast<const char*>(q) - base;
        if (k + 1 < n && base[k + 1] == '"') {
          doubled = true;
          i = k + 2;
          continue;
        }
        close = k;
        break;
      }
      std::string_view content = s.substr(pos + 1, close - pos - 1);
      if (doubled) {
        std::string& u = table.unescaped.emplace_back();
        u.reserve(content.size());
        for (size_t j = 0; j < content.size(); ++j) {
          u.push_back(content[j]);
          if (content[j] == '"') ++j;  // the second quote of a pair
        }
        content = u;
      }
      cells.push_back({content, true});
      const size_t next = close + 1;
      if (next == n) return true;
      if (base[next] != delim) return false;
      pos = next + 1;
    } else {
      const void* d = pos < n ? std::memchr(base + pos, delim, n - pos) : nullptr;
      const size_t k = d ? static_cast<const char*>(d) - base : n;
      Cell cell{s.substr(pos, k - pos), false};
      if (!quote_aware) cell.quoted = unwrap_quoted(cell.text, cell.text, table);
      cells.push_back(cell);
      if (!d) return true;
      pos = k + 1;
    }
  }
}

}  // namespace

void split_table(const std::vector<std::string_view>& lines, char delim, bool quote_aware, Table& t) {
  constexpr uint8_t kIsVerbatim = 1, kHasCr = 2;
  std::vector<uint8_t> info(lines.size(), 0);
  std::vector<Cell> cells;
  std::vector<uint32_t> count_of(1, 0);
  size_t cr_rows = 0;
  StopCheck stop;
  for (size_t li = 0; li < lines.size(); ++li) {
    stop();
    std::string_view s = lines[li];
    progress::advance(s.size() + 1);  // the lines done, where progress is shown
    const bool cr = !s.empty() && s.back() == '\r';
    if (cr) s.remove_suffix(1);
    if (!split_row(s, delim, quote_aware, cells, t)) {
      info[li] = kIsVerbatim;
      t.verbatim.push_back(lines[li]);
      continue;
    }
    if (cr) {
      info[li] = kHasCr;
      ++cr_rows;
    }
    const auto n = static_cast<uint32_t>(cells.size());
    t.row_cells.push_back(n);
    if (t.columns.size() < n) t.columns.resize(n);
    if (count_of.size() <= n) count_of.resize(n + 1, 0);
    ++count_of[n];
    for (uint32_t c = 0; c < n; ++c) {
      TableColumn& col = t.columns[c];
      if (cells[c].quoted) col.quoted.push_back(static_cast<uint32_t>(col.cells.size()));
      col.cells.push_back(cells[c].text);
    }
  }
  t.cr_default = cr_rows * 2 > t.row_cells.size();
  t.usual_cells = 1;
  for (uint32_t n = 1; n < count_of.size(); ++n)
    if (count_of[n] > count_of[t.usual_cells]) t.usual_cells = n;
  t.line_codes.resize(lines.size());
  size_t row = 0;
  for (size_t li = 0; li < lines.size(); ++li) {
    if (info[li] & kIsVerbatim) {
      t.line_codes[li] = kVerbatimLine;
      continue;
    }
    const uint32_t n = t.row_cells[row++];
    uint8_t code = n == t.usual_cells ? kRow : kRaggedRow;
    if (n != t.usual_cells) t.ragged.push_back(n);
    if (((info[li] & kHasCr) != 0) != t.cr_default) code |= kCrFlip;
    t.line_codes[li] = code;
  }
}

}  // namespace qz7::columnar

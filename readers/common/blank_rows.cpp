#include "readers/common/blank_rows.h"

#include "readers/common/footer.h"

namespace qz7::readers {

std::vector<uint64_t> blank_row_places(std::string_view row_modes, std::string_view verbatim,
                                       std::vector<char>* crs) {
  std::vector<uint64_t> places;
  uint64_t structured = 0;
  bool started = false;  // a line that is not blank came before
  size_t p = 0;          // the next verbatim line starts here; past the end: none left
  for (const char mode : row_modes) {
    if (mode == '\x01') {
      ++structured;
      started = true;
      continue;
    }
    if (p > verbatim.size()) break;
    size_t nl = verbatim.find('\n', p);
    if (nl == std::string_view::npos) nl = verbatim.size();
    const std::string_view line = verbatim.substr(p, nl - p);
    p = nl + 1;
    const bool blank = line.empty() || line == "\r";
    if (!blank) {
      started = true;
    } else if (started) {
      places.push_back(structured);
      if (crs) crs->push_back(!line.empty());
    }
  }
  return places;
}

void add_blank_rows(const Footer& f, bool header_row, qcolumnar::QueryResult& result, const LineWindow& window,
                    bool as_lines) {
  const size_t width = result.projection.size();
  if (f.blank_rows.empty() || width == 0) return;
  // A header row is line 0 and structured, so it comes before every blank row.
  const uint64_t skipped = header_row ? 1 : 0;
  // The structured rows of the answer before the window's first line.
  const uint64_t earlier = window.first > skipped ? window.first - skipped : 0;
  std::vector<std::string_view> cells;
  cells.reserve(result.cells.size() + f.blank_rows.size() * width);
  size_t next = 0;  // the next structured row of the answer
  const size_t nstruct = result.cells.size() / width;
  uint64_t added = 0;
  for (size_t b = 0; b < f.blank_rows.size(); ++b) {
    const uint64_t place = f.blank_rows[b];
    if (!window.holds(place)) continue;
    ++added;
    const uint64_t global = place >= skipped ? place - skipped : 0;
    const uint64_t before = global >= earlier ? global - earlier : 0;
    for (; next < nstruct && next < before; ++next)
      cells.insert(cells.end(), result.cells.begin() + next * width, result.cells.begin() + (next + 1) * width);
    const bool cr = as_lines && b < f.blank_row_crs.size() && f.blank_row_crs[b];
    cells.insert(cells.end(), width, cr ? std::string_view("\r") : std::string_view());
  }
  cells.insert(cells.end(), result.cells.begin() + next * width, result.cells.end());
  result.cells = std::move(cells);
  result.nrows += added;
  result.stats.matched = result.nrows;
}

}  // namespace qz7::readers

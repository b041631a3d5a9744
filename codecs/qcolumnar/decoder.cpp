/*
 * Rebuilds the text of a table from its column blocks, in two ways. TableDecoder decompresses
 * every block up front: its constructor fills payloads_ and group_rows_, plan checks the row modes
 * against them and sums the exact output size, and write then copies without bounds checks of its
 * own, so it must follow a successful plan whose verbatim and row_modes bytes still exist.
 * decode_table runs these steps in that order. decode_table_pieces instead loads a row group when
 * its first row is due, checks as it goes and hands the output on in pieces.
 */
#include "codecs/qcolumnar/decoder.h"

#include <cstring>

#include "codecs/qcolumnar/block_codec.h"
#include "codecs/qcolumnar/cells.h"
#include "codecs/qcolumnar/worker_pool.h"
#include "framework/support/errors.h"
#include "framework/support/interrupt.h"
#include "framework/support/progress.h"

namespace qz7::qcolumnar {
namespace {

// Offset just past the k-th "\n"-separated piece of s (k >= 1, at most the pieces).
size_t end_of_piece(std::string_view s, uint64_t k) {
  const char* p = s.data();
  const char* end = p + s.size();
  // Steps over k - 1 newlines; a k beyond the pieces would make memchr return null here, which is
  // why callers bound k first.
  for (uint64_t i = 1; i < k; ++i) p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))) + 1;
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  return static_cast<size_t>((nl ? nl : end) - s.data());
}

// Offset just past the k-th cell of a payload (k >= 1, at most its cells).
size_t end_of_cells(std::string_view s, uint64_t k, bool records) {
  // With records a newline inside double quotes belongs to its cell, so only CellEnds can tell
  // where the k-th cell stops.
  if (!records) return end_of_piece(s, k);
  CellEnds ends(s.data(), s.data() + s.size(), true);
  const char* e = s.data() + s.size();
  for (uint64_t i = 0; i < k; ++i) e = ends.next();
  return static_cast<size_t>(e - s.data());
}

}  // namespace

TableDecoder::TableDecoder(std::string_view meta, std::string_view index, std::string_view blocks, int64_t workers,
                           uint64_t max_block_out)
    : meta_(parse_meta(meta)) {
  const std::vector<IndexEntry> entries = parse_index(index, meta_.nrg, meta_.coltypes);
  const size_t ncols = meta_.coltypes.size();
  // Sized before the workers start, so that each one writes only its own slot and the vector never
  // moves under them.
  payloads_.resize(entries.size());
  const size_t threads = workers < 2 ? 1 : static_cast<size_t>(workers);
  progress::Part* part = progress::current();  // the workers report where the caller does
  parallel_for(threads, entries.size(), [&](size_t i) {
    payloads_[i] = block_decompress(block_range(blocks, entries[i]), max_block_out);
    progress::advance(part, static_cast<uint64_t>(entries[i].clen));
  });
  if (ncols == 0) return;  // no block and no structured line, whatever nrg says
  const size_t groups = entries.size() / ncols;
  group_rows_.resize(groups);
  for (size_t g = 0; g < groups; ++g) {
    const bool records = meta_.cells.records;
    // The first column sets the row count of the group. Even an empty payload counts as one cell,
    // so no group has zero rows; write relies on that when it moves on by a single group.
    const uint64_t n = count_cells_of_payload(payloads_[g * ncols], records);
    for (size_t c = 1; c < ncols; ++c) {
      if (count_cells_of_payload(payloads_[g * ncols + c], records) != n)
        throw ValueError("qcolumnar: inconsistent cell counts within a row group");
    }
    group_rows_[g] = n;
  }
}

size_t TableDecoder::plan(std::string_view verbatim, std::string_view row_modes, uint64_t max_output) {
  verbatim_ = verbatim;
  row_modes_ = row_modes;
  uint64_t structured_avail = 0;
  for (uint64_t n : group_rows_) structured_avail += n;
  const uint64_t verbatim_avail = count_cells_of_payload(verbatim);
  uint64_t s = 0, v = 0;
  for (char mode : row_modes) {
    // Byte 1 takes the next structured line, any other value the next verbatim line. Checking both
    // counts here is what lets write walk the payloads unchecked.
    if (mode == '\x01') {
      if (++s > structured_avail) throw IndexError("qcolumnar: row_modes calls for more structured lines than the blocks hold");
    } else if (++v > verbatim_avail) {
      throw IndexError("qcolumnar: row_modes calls for more verbatim lines than the verbatim stream holds");
    }
  }
  taken_structured_ = s;
  taken_verbatim_ = v;

  // In 128 bits: rows x columns x delimiter length can pass 2^64 in a crafted set.
  u128 total = 0;
  if (s + v > 0) total += s + v - 1;  // the newlines between lines
  if (meta_.trailing) total += 1;
  // The newlines between the pieces were counted above, so they come off here: for "ab\ncd\nef"
  // and v = 2 the end is 5 and 5 - 1 leaves the 4 bytes of "ab" and "cd". With v = 0 there is no
  // piece to measure and v - 1 would wrap.
  if (v > 0) total += end_of_piece(verbatim, v) - (v - 1);
  const size_t ncols = meta_.coltypes.size();
  const u128 dl = meta_.delim.size();
  uint64_t left = s;
  for (size_t g = 0; g < group_rows_.size() && left > 0; ++g) {
    const uint64_t n = group_rows_[g];
    // Only the last group used can be taken in part; those before it give all their rows.
    const uint64_t k = left < n ? left : n;
    for (size_t c = 0; c < ncols; ++c) {
      const std::string_view p = payloads_[g * ncols + c];
      // The k - 1 newlines that separate cells in a payload are not output. For "1\n22\n333" and k
      // = 2 the end is 4, leaving 3 bytes. A group taken whole needs no scan, as its payload ends
      // with its last cell.
      total += (k == n ? p.size() : end_of_cells(p, k, meta_.cells.records)) - (k - 1);
    }
    total += static_cast<u128>(k) * (ncols - 1) * dl;
    left -= k;
    // The total only grows, so the check below is already certain to throw and further groups need
    // no scan.
    if (total > max_output) break;
  }
  if (total > max_output) throw ValueError("qcolumnar: decoded output exceeds " + std::to_string(max_output) + " bytes");
  return static_cast<size_t>(total);
}

void TableDecoder::write(char* out) const {
  const size_t ncols = meta_.coltypes.size();
  const std::string_view delim = meta_.delim;
  std::vector<const char*> cursor(ncols);
  std::vector<CellEnds> scan;
  scan.reserve(ncols);
  size_t group = 0;
  uint64_t row_in_group = 0;  // the next row of the loaded group, from 1; 0: none loaded
  NewlineScanner vscan(verbatim_.data(), verbatim_.data() + verbatim_.size());
  const char* vp = verbatim_.data();
  bool first = true;
  auto put = [&](const char* p, size_t n) {
    std::memcpy(out, p, n);
    out += n;
  };
  StopCheck stop;
  for (char mode : row_modes_) {
    stop();
    // Written before each line but the first, so a newline after the last line comes from
    // meta_.trailing alone, matching the sum in plan.
    if (!first) *out++ = '\n';
    first = false;
    if (mode != '\x01') {
      const char* e = vscan.next();
      put(vp, static_cast<size_t>(e - vp));
      vp = e + 1;
      continue;
    }
    // With groups of 2 and 3 rows, the third structured line finds row_in_group at 3, above 2, and
    // moves to the second group. Verbatim lines in between leave this position alone.
    if (row_in_group == 0 || row_in_group > group_rows_[group]) {
      if (row_in_group) ++group;
      scan.clear();
      for (size_t c = 0; c < ncols; ++c) {
        const std::string& p = payloads_[group * ncols + c];
        cursor[c] = p.data();
        scan.emplace_back(p.data(), p.data() + p.size(), meta_.cells.records);
      }
      row_in_group = 1;
    }
    for (size_t c = 0; c < ncols; ++c) {
      if (c) put(delim.data(), delim.size());
      // Each column has its own scanner, and all advance one cell per structured line, which keeps
      // the columns on the same row.
      const char* e = scan[c].next();
      put(cursor[c], static_cast<size_t>(e - cursor[c]));
      cursor[c] = e + 1;
    }
    ++row_in_group;
  }
  if (meta_.trailing) *out++ = '\n';
}

std::string decode_table(std::string_view meta, std::string_view index, std::string_view blocks,
                         std::string_view verbatim, std::string_view row_modes, int64_t workers,
                         uint64_t max_block_out, uint64_t max_output) {
  TableDecoder d(meta, index, blocks, workers, max_block_out);
  // plan has to run first: it gives the string its size, and write fills exactly that many bytes.
  std::string out(d.plan(verbatim, row_modes, max_output), '\0');
  d.write(out.data());
  return out;
}

BlockReader blocks_in_file(const InputFile& file, uint64_t base, uint64_t length) {
  return [&file, base, length](uint64_t offset, uint64_t n) {
    std::string out;
    if (offset >= length) return out;
    // Compared by subtraction because offset + n could wrap; offset is below length here. With
    // length 100, offset 90 and n 20, n becomes 10.
    if (n > length - offset) n = length - offset;
    if (!file.read_at(base + offset, static_cast<size_t>(n), out))
      throw ValueError("the blocks end before the index says");
    return out;
  };
}

void decode_table_pieces(std::string_view meta, std::string_view index, const BlockReader& read,
                         std::string_view verbatim, std::string_view row_modes, uint64_t max_block_out,
                         const PieceSink& emit, size_t piece) {
  const Meta m = parse_meta(meta);
  const std::vector<IndexEntry> entries = parse_index(index, m.nrg, m.coltypes);
  const size_t ncols = m.coltypes.size();
  const size_t groups = ncols == 0 ? 0 : entries.size() / ncols;
  const std::string_view delim = m.delim;
  std::vector<std::string> payloads(ncols);
  std::vector<const char*> cursor(ncols);
  std::vector<CellEnds> scan;
  scan.reserve(ncols);
  size_t next_group = 0;
  uint64_t left_in_group = 0;
  // Loads the next row group into payloads, replacing the previous one, and points the cursors and
  // scanners at its first row. Running out of groups means the row modes ask for too many
  // structured lines; a table without columns has no groups and fails at its first one.
  auto load_group = [&] {
    if (next_group >= groups)
      throw IndexError("qcolumnar: row_modes calls for more structured lines than the blocks hold");
    uint64_t rows = 0;
    for (size_t c = 0; c < ncols; ++c) {
      const IndexEntry& e = entries[next_group * ncols + c];
      // The index fields are wider than 64 bits, so they are checked before the casts below could
      // cut them down to a different range.
      if (e.off > UINT64_MAX || e.clen > UINT64_MAX) throw ValueError("qcolumnar: block range out of range");
      payloads[c] = block_decompress(read(static_cast<uint64_t>(e.off), static_cast<uint64_t>(e.clen)), max_block_out);
      progress::advance(static_cast<uint64_t>(e.clen));
      const uint64_t n = count_cells_of_payload(payloads[c], m.cells.records);
      if (c == 0) rows = n;
      else if (n != rows) throw ValueError("qcolumnar: inconsistent cell counts within a row group");
    }
    // The scanners point into the payload strings just replaced, so they are rebuilt once all
    // columns are in place.
    scan.clear();
    for (size_t c = 0; c < ncols; ++c) {
      cursor[c] = payloads[c].data();
      scan.emplace_back(payloads[c].data(), payloads[c].data() + payloads[c].size(), m.cells.records);
    }
    left_in_group = rows;
    ++next_group;
  };
  uint64_t verbatim_left = count_cells_of_payload(verbatim);
  NewlineScanner vscan(verbatim.data(), verbatim.data() + verbatim.size());
  const char* vp = verbatim.data();
  std::string out;
  out.reserve(piece + (size_t{1} << 16));
  bool first = true;
  StopCheck stop;
  for (char mode : row_modes) {
    stop();
    if (!first) out.push_back('\n');
    first = false;
    if (mode != '\x01') {
      // Tests the count before lowering it, so a line asked for at zero throws. Pieces emitted
      // before that have already reached the sink.
      if (verbatim_left-- == 0)
        throw IndexError("qcolumnar: row_modes calls for more verbatim lines than the verbatim stream holds");
      const char* e = vscan.next();
      out.append(vp, static_cast<size_t>(e - vp));
      vp = e + 1;
    } else {
      while (left_in_group == 0) load_group();
      for (size_t c = 0; c < ncols; ++c) {
        if (c) out.append(delim);
        const char* e = scan[c].next();
        out.append(cursor[c], static_cast<size_t>(e - cursor[c]));
        cursor[c] = e + 1;
      }
      --left_in_group;
    }
    // Tested only between lines, so a piece can exceed the target by up to the line that crossed
    // it, and a line is not split across pieces.
    if (out.size() >= piece) {
      // The sink gets a view of out, which is cleared and refilled right after, so it must use or
      // copy the bytes before it returns.
      emit(out);
      out.clear();
    }
  }
  if (m.trailing) out.push_back('\n');
  if (!out.empty()) emit(out);
}

}  // namespace qz7::qcolumnar

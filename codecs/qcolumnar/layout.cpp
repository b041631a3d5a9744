/*
 * Writes and reads the meta record of a table and reads the block index that goes with it. What
 * write_meta lays down, parse_meta reads back in the same order, and its column types and
 * row-group count tell parse_index how many entries to read and which of them carry zone bounds.
 * Each entry's offset and length then let block_range cut that block out of the block area. The
 * readers share a cursor that each field moves on, so fields must be read in the order they were
 * written.
 */
#include "codecs/qcolumnar/layout.h"

#include <bit>
#include <cstring>

#include "framework/support/errors.h"

namespace qz7::qcolumnar {

// parse_index_grid copies the decimal bounds straight into doubles without swapping bytes.
static_assert(std::endian::native == std::endian::little, "zone maps are stored little-endian");

// Leaves p just past the trailing byte, where parse_meta goes on with the delimiter. On false,
// nlines is already set but trailing is untouched.
bool read_meta_head(std::string_view meta, size_t& p, u128& nlines, uint8_t& trailing) {
  nlines = read_varint128(meta, p);
  if (p >= meta.size()) return false;
  trailing = static_cast<uint8_t>(meta[p++]);
  return true;
}

void write_meta_head(std::string& out, uint64_t nlines, bool trailing) {
  put_varint(out, nlines);
  out.push_back(trailing ? '\x01' : '\x00');
}

Meta parse_meta(std::string_view meta) {
  Meta m;
  size_t p = 0;
  if (!read_meta_head(meta, p, m.nlines, m.trailing)) throw ValueError("qcolumnar meta truncated");
  const u128 dl = read_varint128(meta, p);
  // Compared at 128 bits with the bytes left, so the casts below cannot cut the length short.
  if (dl > meta.size() - p) throw ValueError("qcolumnar meta delimiter truncated");
  m.delim.assign(meta.substr(p, static_cast<size_t>(dl)));
  p += static_cast<size_t>(dl);
  m.ncols = read_varint128(meta, p);
  m.rg = read_varint128(meta, p);
  m.n_struct = read_varint128(meta, p);
  m.nrg = read_varint128(meta, p);
  if (m.ncols > meta.size() - p) throw ValueError("qcolumnar meta: column-type table truncated");
  const auto* types = reinterpret_cast<const uint8_t*>(meta.data()) + p;
  m.coltypes.assign(types, types + static_cast<size_t>(m.ncols));
  p += static_cast<size_t>(m.ncols);
  const std::string_view rest = meta.substr(p);
  if (rest.empty()) return m;
  // The cell record is the only one there is: anything else is a meta this reader
  // cannot read, never a table whose cells it reads by another rule.
  if (rest.size() != CSV_CELLS_TAG.size() + 1 || rest.substr(0, CSV_CELLS_TAG.size()) != CSV_CELLS_TAG ||
      (static_cast<uint8_t>(rest.back()) & ~(CSV_HEADER | CSV_PLAIN_SPLIT | CSV_RECORDS)) != 0 ||
      (static_cast<uint8_t>(rest.back()) & (CSV_PLAIN_SPLIT | CSV_RECORDS)) == (CSV_PLAIN_SPLIT | CSV_RECORDS))
    throw ValueError("qcolumnar meta: unknown record after the column types");
  const uint8_t flags = static_cast<uint8_t>(rest.back());
  m.cells.csv_values = true;
  m.cells.header = (flags & CSV_HEADER) != 0;
  // This bit is stored inverted: a flag byte of 0 means quotes apply.
  m.cells.quotes = (flags & CSV_PLAIN_SPLIT) == 0;
  m.cells.records = (flags & CSV_RECORDS) != 0;
  return m;
}

std::string write_meta(uint64_t nlines, bool trailing, std::string_view delim, uint64_t ncols, uint64_t rg,
                       uint64_t n_struct, uint64_t nrg, const std::vector<uint8_t>& coltypes, CellRule cells) {
  std::string out;
  write_meta_head(out, nlines, trailing);
  put_varint(out, static_cast<uint64_t>(delim.size()));
  out.append(delim);
  put_varint(out, ncols);
  put_varint(out, rg);
  put_varint(out, n_struct);
  put_varint(out, nrg);
  out.append(reinterpret_cast<const char*>(coltypes.data()), coltypes.size());
  // Without csv_values no record is written and the other cell flags are dropped; parse_meta then
  // stops after the column types.
  if (cells.csv_values) {
    out.append(CSV_CELLS_TAG);
    out.push_back(static_cast<char>((cells.header ? CSV_HEADER : 0) | (cells.quotes ? 0 : CSV_PLAIN_SPLIT) |
                                    (cells.records ? CSV_RECORDS : 0)));
  }
  return out;
}

// A range running past the end is shortened: offset 90 and length 20 in 100 bytes give the last
// 10.
std::string_view block_range(std::string_view blocks, const IndexEntry& e) {
  if (e.off >= blocks.size()) return {};
  const size_t off = static_cast<size_t>(e.off);
  const size_t room = blocks.size() - off;
  return blocks.substr(off, e.clen < room ? static_cast<size_t>(e.clen) : room);
}

// Counts lines that are neither empty nor a lone CR: "a\n\r\nb" gives 2. The empty piece after a
// final newline adds nothing.
uint64_t verbatim_rows(std::string_view verbatim) {
  uint64_t n = 0;
  size_t p = 0;
  while (p <= verbatim.size()) {
    size_t nl = verbatim.find('\n', p);
    if (nl == std::string_view::npos) nl = verbatim.size();
    const size_t len = nl - p;
    n += len > 1 || (len == 1 && verbatim[p] != '\r');
    p = nl + 1;
  }
  return n;
}

bool grid_exceeds(u128 nrg, u128 ncols, u128 limit) {
  if (nrg == 0 || ncols == 0) return false;
  // Dividing avoids overflow in nrg * ncols. With limit 10 and 3 columns the quotient is 3, so 4
  // row groups (12 blocks) exceed it and 3 do not.
  return nrg > limit / ncols;
}

// Odd values are negative, even ones not: 1 gives -1, 2 gives 1, 3 gives -2.
i128 read_signed_varint128(std::string_view buf, size_t& pos) {
  const u128 z = read_varint128(buf, pos);
  // z < 2^70, so both halves fit comfortably.
  return (z & 1) ? -static_cast<i128>((z + 1) >> 1) : static_cast<i128>(z >> 1);
}

std::vector<IndexEntry> parse_index(std::string_view index, u128 nrg, const std::vector<uint8_t>& coltypes,
                                    size_t* end) {
  return parse_index_grid(index, nrg, coltypes.size(), coltypes, "qcolumnar", end);
}

std::vector<IndexEntry> parse_index_grid(std::string_view index, u128 nrg, u128 ncols,
                                         const std::vector<uint8_t>& coltypes, std::string_view codec,
                                         size_t* end) {
  std::vector<IndexEntry> entries;
  if (end) *end = 0;
  if (nrg == 0 || ncols == 0) return entries;
  // Every entry takes at least one byte for its length, so a larger grid cannot be valid; testing
  // first also bounds the reserve below.
  if (grid_exceeds(nrg, ncols, index.size()))
    throw ValueError(std::string(codec) + " index: block grid exceeds index size");
  // Bounded by the grid test: at most index.size() entries.
  const size_t nc = static_cast<size_t>(ncols);
  const size_t nblocks = static_cast<size_t>(nrg) * nc;
  entries.reserve(nblocks);
  size_t p = 0;
  u128 off = 0;
  for (size_t i = 0; i < nblocks; ++i) {
    const size_t c = i % nc;
    IndexEntry e;
    // Offsets are not stored but summed from the lengths, row group by row group: lengths 10, 20,
    // 5 start at 0, 10, 30.
    e.off = off;
    e.clen = read_varint128(index, p);
    if (c >= coltypes.size()) throw IndexError("list index out of range");
    const uint8_t t = coltypes[c];
    if (t == T_INT) {
      e.zone = Zone::integer;
      e.imin = read_signed_varint128(index, p);
      e.imax = read_signed_varint128(index, p);
    } else if (t == T_DEC) {
      if (index.size() - p < 16) throw ValueError(std::string(codec) + " index: decimal zone map truncated");
      e.zone = Zone::decimal;
      std::memcpy(&e.dmin, index.data() + p, 8);
      std::memcpy(&e.dmax, index.data() + p + 8, 8);
      p += 16;
    }
    off += e.clen;  // at most index.size() terms below 2^70 each: no overflow
    entries.push_back(e);
  }
  // Bytes after the grid are left to the caller, who finds them from here.
  if (end) *end = p;
  return entries;
}

}  // namespace qz7::qcolumnar

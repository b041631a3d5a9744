#include "codecs/qjson/layout.h"

#include <cstring>

#include "framework/support/errors.h"

namespace qz7::qjson {

Meta parse_meta(std::string_view meta) {
  Meta m;
  size_t p = 0;
  m.nlines = read_varint128(meta, p);
  if (p >= meta.size()) throw IndexError("index out of range");
  m.trailing = static_cast<uint8_t>(meta[p++]);
  m.ncols = read_varint128(meta, p);
  m.rg = read_varint128(meta, p);
  m.n_struct = read_varint128(meta, p);
  m.nrg = read_varint128(meta, p);
  const size_t room = meta.size() - p;
  const size_t take = m.ncols < room ? static_cast<size_t>(m.ncols) : room;
  const auto* types = reinterpret_cast<const uint8_t*>(meta.data()) + p;
  m.coltypes.assign(types, types + take);
  return m;
}

std::string write_meta(uint64_t nlines, bool trailing, uint64_t ncols, uint64_t rg, uint64_t n_struct, uint64_t nrg,
                       const std::vector<uint8_t>& coltypes) {
  std::string out;
  put_varint(out, nlines);
  out.push_back(trailing ? '\x01' : '\x00');
  put_varint(out, ncols);
  put_varint(out, rg);
  put_varint(out, n_struct);
  put_varint(out, nrg);
  out.append(reinterpret_cast<const char*>(coltypes.data()), coltypes.size());
  return out;
}

std::vector<std::string_view> parse_texts(std::string_view data) {
  std::vector<std::string_view> out;
  size_t p = 0;
  const u128 count = read_varint128(data, p);
  // Every text but a last one cut short needs at least its length byte, so the count
  // runs into "truncated varint" long before it could exhaust memory.
  for (u128 i = 0; i < count; ++i) {
    const u128 len = read_varint128(data, p);
    const size_t room = data.size() - p;
    const size_t take = len < room ? static_cast<size_t>(len) : room;
    out.push_back(data.substr(p, take));
    p += take;
    if (take < len) {
      // The position moves past the end: any further text fails to read its length.
      if (i + 1 < count) throw ValueError("truncated varint");
      break;
    }
  }
  return out;
}

namespace {

template <typename Texts>
std::string write_texts_of(const Texts& texts) {
  std::string out;
  put_varint(out, static_cast<uint64_t>(texts.size()));
  for (const auto& t : texts) {
    put_varint(out, static_cast<uint64_t>(t.size()));
    out.append(t);
  }
  return out;
}

}  // namespace

std::string write_texts(const std::vector<std::string_view>& texts) { return write_texts_of(texts); }
std::string write_texts(const std::vector<std::string>& texts) { return write_texts_of(texts); }

std::vector<IndexEntry> parse_index(std::string_view index, u128 nrg, u128 ncols, const std::vector<uint8_t>& coltypes) {
  std::vector<IndexEntry> entries;
  if (nrg == 0 || ncols == 0) return entries;
  if (qcolumnar::grid_exceeds(nrg, ncols, index.size())) throw ValueError("qjson index: block grid exceeds index size");
  // Bounded by the grid test: at most index.size() entries.
  const size_t nc = static_cast<size_t>(ncols);
  const size_t nblocks = static_cast<size_t>(nrg) * nc;
  entries.reserve(nblocks);
  size_t p = 0;
  u128 off = 0;
  for (size_t i = 0; i < nblocks; ++i) {
    const size_t c = i % nc;
    IndexEntry e;
    e.off = off;
    e.clen = read_varint128(index, p);
    if (c >= coltypes.size()) throw IndexError("list index out of range");
    const uint8_t t = coltypes[c];
    if (t == T_INT) {
      e.zone = qcolumnar::Zone::integer;
      e.imin = qcolumnar::read_signed_varint128(index, p);
      e.imax = qcolumnar::read_signed_varint128(index, p);
    } else if (t == T_DEC) {
      if (index.size() - p < 16) throw ValueError("qjson index: decimal zone map truncated");
      e.zone = qcolumnar::Zone::decimal;
      std::memcpy(&e.dmin, index.data() + p, 8);
      std::memcpy(&e.dmax, index.data() + p + 8, 8);
      p += 16;
    }
    off += e.clen;  // at most index.size() terms below 2^70 each: no overflow
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace qz7::qjson

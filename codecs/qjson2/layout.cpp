/*
 * Writes and reads the framing of a stream set: the meta counts, and the stream name prefixes,
 * where group_of accepts just the names that start with a group_prefix result.
 */
#include "codecs/qjson2/layout.h"

#include "codecs/qcolumnar/layout.h"
#include "framework/support/errors.h"

namespace qz7::qjson2 {

Meta parse_meta(std::string_view meta) {
  Meta m;
  size_t p = 0;
  if (!qcolumnar::read_meta_head(meta, p, m.nlines, m.trailing)) throw IndexError("index out of range");
  m.nt = read_varint128(meta, p);
  return m;
}

std::string write_meta(uint64_t nlines, bool trailing, uint64_t nt) {
  std::string out;
  qcolumnar::write_meta_head(out, nlines, trailing);
  put_varint(out, nt);
  return out;
}

std::string group_prefix(uint64_t j) {
  std::string prefix(1, 't');
  prefix += std::to_string(j);
  prefix += ':';
  return prefix;
}

std::optional<uint64_t> group_of(std::string_view name, std::string_view& rest) {
  if (name.size() < 3 || name[0] != 't') return std::nullopt;
  size_t i = 1;
  uint64_t j = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
    const uint64_t d = static_cast<uint64_t>(name[i] - '0');
    // Tested before multiplying so that j cannot wrap: with d = 5 the largest j let through is
    // 1844674407370955161, which gives 2^64 - 1.
    if (j > (UINT64_MAX - d) / 10) return std::nullopt;
    j = j * 10 + d;
    ++i;
  }
  const size_t digits = i - 1;
  // Each index has one spelling: "t0:" passes, "t00:" and "t01:" do not.
  if (digits == 0 || (digits > 1 && name[1] == '0')) return std::nullopt;
  if (i >= name.size() || name[i] != ':') return std::nullopt;
  rest = name.substr(i + 1);
  return j;
}

}  // namespace qz7::qjson2

/*
 * Turns text into views of its lines and back into bytes. The views hold no newline, so whether
 * the text ended with one travels beside them as a flag. The line count and that flag are also
 * packed into, and read from, a small stream.
 */
#include "lines.h"

#include <cstring>

#include "framework/support/errors.h"

namespace qz7 {

Lines split_lines(std::string_view text) {
  Lines r;
  r.trailing_nl = !text.empty() && text.back() == '\n';
  // Dropped first so that the loop adds no empty piece for it: "a\n" gives one line, "a\n\n" gives
  // two.
  if (r.trailing_nl) text.remove_suffix(1);
  const char* p = text.data();
  const char* end = p + text.size();
  while (true) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (!nl) {
      r.lines.emplace_back(p, end - p);
      return r;
    }
    r.lines.emplace_back(p, nl - p);
    p = nl + 1;
  }
}

void apply_max_lines(std::vector<std::string_view>& lines, std::optional<int64_t> max_lines) {
  if (!max_lines) return;
  const int64_t n = static_cast<int64_t>(lines.size());
  int64_t keep = *max_lines;
  // With 5 lines, -2 keeps 3, while -7 is held at 0.
  if (keep < 0) keep = n + keep < 0 ? 0 : n + keep;
  if (keep < n) lines.resize(static_cast<size_t>(keep));
}

std::string covered_bytes(const std::vector<std::string_view>& lines, bool trailing_nl) {
  size_t total = trailing_nl ? 1 : 0;
  // An upper bound for reserve: the joins need one newline fewer than there are lines.
  for (auto l : lines) total += l.size() + 1;
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  if (trailing_nl) out.push_back('\n');
  return out;
}

std::string line_meta(uint64_t line_count, bool trailing_nl) {
  std::string out;
  put_varint(out, line_count);
  out.push_back(trailing_nl ? '\x01' : '\x00');
  return out;
}

LineMeta read_line_meta(std::string_view meta) {
  size_t pos = 0;
  LineMeta m;
  m.line_count = read_varint128(meta, pos);
  if (pos >= meta.size()) throw IndexError("index out of range");
  m.trailing_nl = static_cast<unsigned char>(meta[pos]) == 0x01;
  return m;
}

}  // namespace qz7

/*
 * Copies a file line by line, keeping the header lines and the data lines whose first two
 * tab-separated fields fall inside a region. The reading loop collects pieces in one buffer and
 * cuts them at each LF, line_fate judges every line through int_of_bytes, and kept lines gather in
 * a second buffer before they are written.
 */
#include "query/vcf_region.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "framework/support/errors.h"
#include "framework/support/file_io.h"

namespace qz7::query {

namespace {

// The white space int() strips around bytes.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

constexpr size_t kReadPiece = 4 << 20;
constexpr size_t kFlushAt = 1 << 20;

}  // namespace

std::optional<Num> int_of_bytes(std::string_view field) {
  while (!field.empty() && ascii_space(field.front())) field.remove_prefix(1);
  while (!field.empty() && ascii_space(field.back())) field.remove_suffix(1);
  bool negative = false;
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  // Testing both ends refuses an empty field, a lone sign, "_1" and "1_", and lets the loop below
  // look one byte ahead.
  if (field.empty() || !digit(field.front()) || !digit(field.back())) return std::nullopt;
  std::string digits;
  digits.reserve(field.size());
  // "1_000" yields the digits 1000, while "1__0" fails because the byte after its first underscore
  // is no digit.
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (digit(c)) {
      digits.push_back(c);
    } else if (c != '_' || !digit(field[i + 1])) {  // the last byte is a digit, so i + 1 is inside
      return std::nullopt;
    }
  }
  return Num::of_digits(negative, digits);
}

LineFate line_fate(std::string_view line, const Region& region) {
  if (!line.empty() && line.front() == '#') return LineFate::header;
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return LineFate::dropped;
  if (line.substr(0, tab) != region.chrom) return LineFate::dropped;
  std::string_view pos = line.substr(tab + 1);
  // With no second tab, find gives npos and the rest of the line is taken; int_of_bytes then
  // strips its LF as white space.
  pos = pos.substr(0, pos.find('\t'));
  const std::optional<Num> p = int_of_bytes(pos);
  if (!p) return LineFate::dropped;
  return pushdown::compare(region.start, *p) <= 0 && pushdown::compare(*p, region.end) <= 0 ? LineFate::kept
                                                                                             : LineFate::dropped;
}

uint64_t filter_region_file(const std::string& in_path, const std::string& out_path, const Region& region) {
  InputFile in(in_path);
  OutputFile out(out_path);
  std::string buf(kReadPiece, '\0'), kept;
  size_t begin = 0, end = 0;  // the unfiltered bytes are buf[begin, end)
  uint64_t count = 0;
  auto take = [&](std::string_view line) {
    const LineFate fate = line_fate(line, region);
    if (fate == LineFate::dropped) return;
    // Adds 1 for a data line and 0 for a header, which is written but not counted.
    count += fate == LineFate::kept;
    kept.append(line);
    if (kept.size() >= kFlushAt) {
      out.write(kept);
      kept.clear();
    }
  };
  for (;;) {
    if (begin > 0) {  // keep the partial line at the front
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    // Without room, read would be asked for zero bytes and its 0 taken for the end of the file,
    // cutting off the rest.
    if (end == buf.size()) buf.resize(buf.size() * 2);  // a line longer than the buffer
    const ssize_t got = ::read(in.fd(), buf.data() + end, buf.size() - end);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SysError(errno, in_path);
    }
    if (got == 0) break;
    end += static_cast<size_t>(got);
    // Fetched after the resize, which may move the buffer.
    const char* base = buf.data();
    while (begin < end) {
      const void* lf = std::memchr(base + begin, '\n', end - begin);
      if (!lf) break;
      const size_t stop = static_cast<size_t>(static_cast<const char*>(lf) - base) + 1;
      take(std::string_view(base + begin, stop - begin));
      begin = stop;
    }
  }
  if (end > begin) take(std::string_view(buf.data() + begin, end - begin));
  out.write(kept);
  out.close();
  return count;
}

}  // namespace qz7::query

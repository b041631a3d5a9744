#include "table_text.h"

#include <algorithm>

#include "framework/support/char_classes.h"
#include "framework/support/file_io.h"
#include "framework/support/utf8.h"

namespace qz7::page {
namespace {

constexpr size_t kChunk = size_t{1} << 20;

// Where the first line of the bytes read so far ends (one past its terminator), or
// npos when it has not ended yet; from is where the search goes on (the bytes before
// it hold no LF and no CR). A CR as the last byte read may still be the start of
// CR LF: that is npos too unless at_end.
size_t first_line_end(std::string_view seen, size_t from, bool at_end) {
  const size_t i = seen.find_first_of("\r\n", from);
  if (i == std::string_view::npos) return at_end ? seen.size() : std::string_view::npos;
  if (seen[i] == '\n') return i + 1;
  if (i + 1 < seen.size()) return seen[i + 1] == '\n' ? i + 2 : i + 1;
  return at_end ? i + 1 : std::string_view::npos;
}

// Reads from the start of in until its first line has ended; seen holds the bytes
// read, full is false once the file has ended. Returns the end of the first line.
size_t read_past_first_line(const InputFile& in, std::string& seen, bool& full) {
  std::string chunk;
  for (;;) {
    const size_t from = seen.empty() || seen.back() != '\r' ? seen.size() : seen.size() - 1;
    full = in.read_at(seen.size(), kChunk, chunk);
    seen += chunk;
    const size_t end = first_line_end(seen, from, !full);
    if (end != std::string_view::npos) return end;
  }
}

}  // namespace

FirstLine read_first_line(const std::string& path) {
  InputFile in(path);
  std::string seen;
  bool full = true;
  const size_t end = read_past_first_line(in, seen, full);
  FirstLine line;
  std::string next;
  line.more = end < seen.size() || (full && in.read_at(end, 1, next) && !next.empty());
  seen.resize(end);
  line.text = std::move(seen);
  return line;
}

void copy_without_first_line(const std::string& src, const std::string& dest) {
  InputFile in(src);
  OutputFile out(dest);
  std::string seen, chunk;
  bool full = true;
  const size_t end = read_past_first_line(in, seen, full);
  out.write(std::string_view(seen).substr(end));
  uint64_t offset = seen.size();
  seen = std::string();
  while (full) {
    full = in.read_at(offset, kChunk, chunk);
    offset += chunk.size();
    out.write(chunk);
  }
  out.close();
}

void append_normalised(std::string& out, std::string_view utf8) {
  bool pending_space = false;
  const size_t start = out.size();
  size_t pos = 0;
  while (pos < utf8.size()) {
    const size_t at = pos;
    if (static_cast<unsigned char>(utf8[pos]) < 0x80) {
      const char c = utf8[pos++];
      if (is_space(static_cast<unsigned char>(c))) {
        pending_space = true;
        continue;
      }
      if (pending_space && out.size() > start) out.push_back(' ');
      pending_space = false;
      out.push_back(c);
      continue;
    }
    const uint32_t cp = next_code_point(utf8, pos);
    if (is_space(cp)) {
      pending_space = true;
      continue;
    }
    if (pending_space && out.size() > start) out.push_back(' ');
    pending_space = false;
    out.append(utf8.substr(at, pos - at));
  }
}

void append_clean(std::string& out, std::string_view cell) {
  const size_t start = out.size();
  out.append(cell);
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                  [](char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
}

void TableText::add_line(std::initializer_list<std::string_view> cells) {
  bool first = true;
  for (std::string_view cell : cells) {
    if (!first) text_.push_back('\t');
    first = false;
    append_clean(text_, cell);
  }
  text_.push_back('\n');
  ++lines_;
}

}  // namespace qz7::page

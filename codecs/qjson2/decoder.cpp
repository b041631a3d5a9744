/*
 * Puts lines back in input order by letting each line map value pick the text whose next line
 * comes out. One walk serves two passes: plan checks the values and adds up the size, then write
 * repeats it to copy. A plan call must succeed first, since write does not check the room in out.
 */
#include "codecs/qjson2/decoder.h"

#include <cstring>

#include "framework/support/errors.h"

namespace qz7::qjson2 {
namespace {

// The lines of one text, taken one by one.
struct LineCursor {
  std::string_view text;
  size_t pos = 0;
  bool done = false;

  // A text with n line feeds gives n + 1 lines: "a\n" gives "a", then an empty line, and a third
  // call throws.
  std::string_view next() {
    if (done) throw IndexError("list index out of range");
    const size_t room = text.size() - pos;
    if (room == 0) {
      done = true;
      return {};
    }
    const char* start = text.data() + pos;
    const void* nl = std::memchr(start, '\n', room);
    if (!nl) {
      done = true;
      return {start, room};
    }
    const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
    pos += len + 1;
    return {start, len};
  }
};

}  // namespace

Interleaver::Interleaver(std::vector<std::string_view> shards, std::string_view verbatim, std::string_view line_map,
                         const Meta& meta)
    : shards_(std::move(shards)), verbatim_(verbatim), line_map_(line_map), meta_(meta) {}

template <typename Take>
void Interleaver::walk(Take&& take) const {
  std::vector<LineCursor> cursors(shards_.size());
  for (size_t i = 0; i < shards_.size(); ++i) cursors[i].text = shards_[i];
  LineCursor verbatim{verbatim_};
  size_t p = 0;
  // Each value takes at least one byte of line_map, so the loop ends within its size.
  for (u128 n = 0; n < meta_.nlines; ++n) {
    const u128 k = read_varint128(line_map_, p);
    if (k == 0) {
      take(verbatim.next());
    } else if (k > cursors.size()) {
      throw IndexError("list index out of range");
    } else {
      take(cursors[static_cast<size_t>(k - 1)].next());
    }
  }
}

uint64_t Interleaver::plan(uint64_t max_output) {
  uint64_t size = 0;
  bool first = true;
  walk([&](std::string_view line) {
    // The flag is needed because an empty first line leaves size at 0, yet the line after it still
    // takes a separator.
    size += line.size() + (first ? 0 : 1);
    first = false;
    if (size > max_output) throw ValueError("qjson2: decoded output exceeds the container ceiling");
  });
  if (meta_.trailing) {
    if (++size > max_output) throw ValueError("qjson2: decoded output exceeds the container ceiling");
  }
  return size;
}

void Interleaver::write(char* out) const {
  bool first = true;
  walk([&](std::string_view line) {
    if (!first) *out++ = '\n';
    first = false;
    // An empty line can carry a null data pointer, which memcpy must not get even for zero bytes.
    if (!line.empty()) std::memcpy(out, line.data(), line.size());
    out += line.size();
  });
  if (meta_.trailing) *out = '\n';
}

}  // namespace qz7::qjson2

#include "readers/common/checks.h"

#include <algorithm>
#include <optional>

#include "codecs/qcolumnar/block_codec.h"
#include "framework/container/backend.h"
#include "framework/container/directory_file.h"
#include "framework/support/errors.h"

namespace qz7::readers {

namespace c = qz7::container;

namespace {

// Up to n bytes of the file at offset, fewer where the file ends.
std::string head_at(const InputFile& file, uint64_t offset, size_t n) {
  std::string out;
  file.read_at(offset, n, out);
  return out;
}

}  // namespace

UncheckedParts unchecked_parts(const InputFile& file, Kind kind, uint64_t ceiling, const std::string& path) {
  const std::vector<c::StreamRef> refs = c::index_directory(file.fd(), file.size(), 5, path);
  UncheckedParts out;
  const c::StreamRef* blocks = nullptr;
  const c::StreamRef* meta = nullptr;
  const c::StreamRef* index = nullptr;
  for (const c::StreamRef& ref : refs) {
    // A repeated name: the later entry is the one readers take.
    if (ref.name == "blocks") {
      blocks = &ref;
      continue;
    }
    if (ref.name == "meta") meta = &ref;
    if (ref.name == "index") index = &ref;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(ref.length, c::PAYLOAD_HEAD_LEN));
    if (!c::payload_carries_check(head_at(file, ref.offset, n), ref.backend) &&
        std::find(out.streams.begin(), out.streams.end(), ref.name) == out.streams.end())
      out.streams.push_back(ref.name);
  }
  if (!meta) throw MissingStream("meta");
  if (!index) throw MissingStream("index");
  const std::string meta_bytes = c::read_stream(file.fd(), *meta, ceiling, path);
  const std::string index_bytes = c::read_stream(file.fd(), *index, ceiling, path);
  const Footer f = parse_footer(kind, meta_bytes, index_bytes);
  out.blocks = f.entries.size();
  if (!blocks) {
    out.unchecked_blocks = out.blocks;
  } else if (blocks->backend != c::B_STORED) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(blocks->length, c::PAYLOAD_HEAD_LEN));
    if (!c::payload_carries_check(head_at(file, blocks->offset, n), blocks->backend))
      out.unchecked_blocks = out.blocks;
  } else {
    for (const IndexEntry& e : f.entries) {
      // A block that lies past the end of the stream has no bytes to check.
      if (e.off >= blocks->length) {
        ++out.unchecked_blocks;
        continue;
      }
      const u128 room = blocks->length - static_cast<uint64_t>(e.off);
      const size_t n = static_cast<size_t>(std::min<u128>(std::min<u128>(e.clen, room), qcolumnar::BLOCK_HEAD_LEN));
      if (!qcolumnar::block_carries_check(head_at(file, blocks->offset + static_cast<uint64_t>(e.off), n)))
        ++out.unchecked_blocks;
    }
  }
  return out;
}

}  // namespace qz7::readers

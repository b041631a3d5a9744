#include "readers/common/checks.h"

#include <algorithm>
#include <optional>

#include "codecs/qcolumnar/block_codec.h"
#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/container/integrity.h"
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

// The streams a codec writes: always, and only when needed.
struct StreamNames {
  std::vector<std::string_view> required, optional;
};

const StreamNames& names_of(Kind kind) {
  static const StreamNames table{{"meta", "row_modes", "verbatim", "index", "blocks"}, {"bloom"}};
  static const StreamNames json{{"meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"}, {"tails"}};
  return kind == Kind::qjson ? json : table;
}

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

}  // namespace

void check_stream_set(Kind kind, const std::vector<c::StreamRef>& refs) {
  const StreamNames& names = names_of(kind);
  auto listed = [](const std::vector<std::string_view>& list, std::string_view n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  for (std::string_view n : names.required) {
    const bool present = std::any_of(refs.begin(), refs.end(), [&](const c::StreamRef& r) { return r.name == n; });
    if (!present) throw MissingStream(std::string(n));
  }
  // The archive's backend: the one most of its streams but "blocks" have (pack gives
  // them all one), so the stream a changed byte sets apart is the one named.
  std::optional<int> backend;
  size_t best = 0;
  for (const c::StreamRef& r : refs) {
    if (r.name == "blocks") continue;
    const size_t n = std::count_if(refs.begin(), refs.end(),
                                   [&](const c::StreamRef& o) { return o.name != "blocks" && o.backend == r.backend; });
    if (n > best) best = n, backend = r.backend;
  }
  for (size_t i = 0; i < refs.size(); ++i) {
    const c::StreamRef& r = refs[i];
    if (!listed(names.required, r.name) && !listed(names.optional, r.name))
      throw c::ContainerError("damaged archive: unknown stream " + quoted(r.name));
    for (size_t j = 0; j < i; ++j)
      if (refs[j].name == r.name) throw c::ContainerError("damaged archive: stream " + quoted(r.name) + " appears twice");
    const bool stored_kind = r.name == "blocks";
    const bool known = r.backend == c::B_XZ || r.backend == c::B_ZSTD || r.backend == c::B_STORED;
    const bool fits = stored_kind ? r.backend == c::B_STORED : known && *backend == r.backend;
    if (!fits)
      throw c::ContainerError("damaged archive: the backend byte of stream " + quoted(r.name) +
                              " is not one its codec writes");
  }
}

CheckedDirectory checked_directory(const InputFile& file, uint64_t size, Kind kind, const std::string& path) {
  CheckedDirectory out;
  uint64_t end = 0;
  out.refs = c::index_directory(file.fd(), size, 5, path, &end);
  out.state = c::check_directory_file(file.fd(), size, out.refs, end, path);
  check_stream_set(kind, out.refs);
  return out;
}

CheckedDirectory checked_directory(std::string_view blob, Kind kind) {
  const c::SplitIntegrity split = c::split_integrity(blob);
  CheckedDirectory out;
  uint64_t end = 0;
  out.refs = c::directory_refs(split.core, 5, end);
  out.state = c::check_directory(split.core);
  check_stream_set(kind, out.refs);
  return out;
}

std::string unchecked_text(const CheckedDirectory& dir) {
  std::vector<std::string> stored;
  for (const c::StreamRef& r : dir.refs)
    if (r.name != "blocks" && r.backend == c::B_STORED) stored.push_back(r.name);
  std::string what;
  if (dir.state == c::DirectoryCheck::unchecked) what = "the stream directory";
  if (!stored.empty()) {
    if (!what.empty()) what += " and ";
    what += stored.size() == 1 ? "the stream " : "the streams ";
    for (size_t i = 0; i < stored.size(); ++i) what += (i ? ", " : "") + stored[i];
  }
  return what;
}

UncheckedParts unchecked_parts(const InputFile& file, Kind kind, uint64_t ceiling, const std::string& path) {
  const CheckedDirectory dir = checked_directory(file, file.size(), kind, path);
  const std::vector<c::StreamRef>& refs = dir.refs;
  UncheckedParts out;
  out.directory = dir.state == c::DirectoryCheck::unchecked;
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
  // Everything an archive with a checked directory holds was written with its check: a
  // part without one is damage.
  if (!out.directory && (out.unchecked_blocks || !out.streams.empty()) &&
      std::any_of(refs.begin(), refs.end(), [](const c::StreamRef& r) { return r.backend != c::B_STORED || r.name == "blocks"; }) &&
      out.unchecked_blocks)
    throw c::ContainerError("damaged archive: a column block has lost its checksum");
  return out;
}

}  // namespace qz7::readers

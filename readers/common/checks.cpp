/*
 * Checks an archive at container level: whether its directory lists the streams its codec writes,
 * which parts carry no checksum, and whether its verbatim lines leave a search enough memory. Both
 * checked_directory overloads read the directory and pass it through check_stream_set, so what
 * they return holds each required stream exactly once. unchecked_parts starts from that same
 * check, then looks at the heads of payloads and column blocks and decodes only meta and index.
 * unchecked_text puts a checked directory into words without going back to the file.
 * check_verbatim_room works on its own, from one payload and the memory budget in force.
 */
#include "readers/common/checks.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "codecs/qcolumnar/block_codec.h"
#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/container/directory_file.h"
#include "framework/support/errors.h"
#include "framework/support/memory.h"
#include "framework/support/memory_budget.h"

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

// Every kind but qjson gets the table's names. The views point at string literals, so they stay
// valid for the life of the program.
const StreamNames& names_of(Kind kind) {
  static const StreamNames table{{"meta", "row_modes", "verbatim", "index", "blocks"}, {"bloom"}};
  static const StreamNames json{{"meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"}, {"tails"}};
  return kind == Kind::qjson ? json : table;
}

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

}  // namespace

// Missing streams are looked for first and raise MissingStream; an unknown name, a repeated name
// or a wrong backend then raises ContainerError for the first entry at fault in directory order.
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
  // A vote by count: with three streams in xz and one in zstd, xz wins with 3 and the zstd stream
  // is the one refused below. As only a strictly larger count replaces the best, a tie goes to the
  // backend listed first.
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
    // The winner of the vote may itself be a byte that names no backend, so agreeing with it is
    // not enough.
    const bool known = r.backend == c::B_XZ || r.backend == c::B_ZSTD || r.backend == c::B_STORED;
    // Dereferencing backend is sound here: a stream other than "blocks" was counted in the vote
    // itself, so a winner exists. "blocks" must be stored whatever the others have.
    const bool fits = stored_kind ? r.backend == c::B_STORED : known && *backend == r.backend;
    if (!fits)
      throw c::ContainerError("damaged archive: the backend byte of stream " + quoted(r.name) +
                              " is not one its codec writes");
  }
}

CheckedDirectory checked_directory(const InputFile& file, uint64_t size, Kind kind, const std::string& path) {
  CheckedDirectory out;
  uint64_t end = 0;
  // end receives the directory's end, which the check on the next line needs, so the two calls
  // keep this order.
  out.refs = c::index_directory(file.fd(), size, 5, path, &end);
  out.state = c::check_directory_file(file.fd(), size, out.refs, end, path);
  check_stream_set(kind, out.refs);
  return out;
}

CheckedDirectory checked_directory(std::string_view blob, Kind kind) {
  // The integrity part is split off first; the directory is read and checked on the core alone.
  const c::SplitIntegrity split = c::split_integrity(blob);
  CheckedDirectory out;
  uint64_t end = 0;
  out.refs = c::directory_refs(split.core, 5, end);
  out.state = c::check_directory(split.core);
  check_stream_set(kind, out.refs);
  return out;
}

// Gives, for example, "the stream directory and the streams meta, index", or an empty text when
// there is nothing to name. Stored streams count because they have no backend format around them
// to hold a checksum; column blocks are not looked at here.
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

// Tells from the first bytes of each payload and block whether a checksum is present; it does not
// verify the checksums of the column blocks.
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
    // A stream shorter than a payload head is read only to its own end, so bytes of its neighbour
    // are never taken for its head.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(ref.length, c::PAYLOAD_HEAD_LEN));
    if (!c::payload_carries_check(head_at(file, ref.offset, n), ref.backend) &&
        std::find(out.streams.begin(), out.streams.end(), ref.name) == out.streams.end())
      out.streams.push_back(ref.name);
  }
  if (!meta) throw MissingStream("meta");
  if (!index) throw MissingStream("index");
  // meta and index are decoded in full because the footer parsed from them lists the column blocks
  // and where each lies.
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
      // Offsets count from the start of "blocks". The test above keeps off below the stream's
      // length, so the cast loses nothing and room is at least 1. With a length of 100, off 90 and
      // clen 50, room is 10 and at most 10 bytes are read.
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

namespace {

// The size a stream's payload decodes to, as its xz index or its zstd frame header
// records it; nullopt when neither tells (a zstd frame written without its size, a
// payload with bytes after its xz stream).
std::optional<uint64_t> recorded_size(std::string_view payload, int backend) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  if (backend == c::B_ZSTD) {
    const unsigned long long size = ZSTD_getFrameContentSize(payload.data(), payload.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    return size;
  }
  // Room for a stream header and a footer; without this test the subtractions below could wrap
  // around.
  if (payload.size() < 2 * LZMA_STREAM_HEADER_SIZE) return std::nullopt;
  lzma_stream_flags footer;
  if (lzma_stream_footer_decode(&footer, bytes + payload.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK ||
      footer.backward_size > payload.size() - 2 * LZMA_STREAM_HEADER_SIZE)
    return std::nullopt;
  // The index ends where the footer starts. In a payload of 1000 bytes with 12-byte header and
  // footer and a backward_size of 20, it starts at 968 and the blocks must fill the other 956
  // bytes.
  const size_t index_at = payload.size() - LZMA_STREAM_HEADER_SIZE - static_cast<size_t>(footer.backward_size);
  lzma_index* index = nullptr;
  // Caps the memory for decoding the index at 64 MiB; an index needing more yields nullopt, and
  // the caller counts by decoding instead.
  uint64_t memlimit = uint64_t{64} << 20;
  size_t pos = index_at;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, bytes, &pos, payload.size() - LZMA_STREAM_HEADER_SIZE) !=
      LZMA_OK)
    return std::nullopt;
  const std::unique_ptr<lzma_index, void (*)(lzma_index*)> held(index, [](lzma_index* i) { lzma_index_end(i, nullptr); });
  // The index must describe the whole payload: one stream, nothing after it.
  if (lzma_index_total_size(index) + 2 * LZMA_STREAM_HEADER_SIZE + footer.backward_size != payload.size())
    return std::nullopt;
  return lzma_index_uncompressed_size(index);
}

// Whether the payload decodes to more than limit bytes, told by decoding it a piece at a
// time (nothing of it kept) up to limit + 1 bytes.
bool decodes_past(std::string_view payload, int backend, uint64_t limit) {
  // A recorded size settles the question without decoding anything.
  if (const std::optional<uint64_t> size = recorded_size(payload, backend)) return *size > limit;
  // Each round overwrites this 64 KiB buffer, so memory use does not grow with the output. With a
  // limit of 100000, two full pieces make 131072 and the loop stops.
  std::string piece(size_t{1} << 16, '\0');
  uint64_t out = 0;
  if (backend == c::B_ZSTD) {
    const std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> z(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!z) throw std::bad_alloc();
    ZSTD_inBuffer in{payload.data(), payload.size(), 0};
    while (out <= limit) {
      ZSTD_outBuffer o{piece.data(), piece.size(), 0};
      const size_t r = ZSTD_decompressStream(z.get(), &o, &in);
      if (ZSTD_isError(r)) throw c::ContainerError("corrupt zstd stream");
      out += o.pos;
      // Ends at the frame's end, or when the input is used up and nothing more comes out; a
      // payload cut short is then judged by what it gave.
      if (r == 0 || (o.pos == 0 && in.pos == in.size)) break;
    }
    return out > limit;
  }
  lzma_stream z = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&z, uint64_t{1} << 30, 0) != LZMA_OK) throw std::bad_alloc();
  // Frees the decoder's memory on every way out, the throw below included.
  const std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> held(&z, lzma_end);
  z.next_in = reinterpret_cast<const uint8_t*>(payload.data());
  z.avail_in = payload.size();
  while (out <= limit) {
    z.next_out = reinterpret_cast<uint8_t*>(piece.data());
    z.avail_out = piece.size();
    const lzma_ret r = lzma_code(&z, LZMA_FINISH);
    out += piece.size() - z.avail_out;
    // The output buffer is empty at each call, so LZMA_BUF_ERROR means the input ran out; the
    // bytes counted so far decide.
    if (r == LZMA_STREAM_END || r == LZMA_BUF_ERROR) break;
    if (r != LZMA_OK) throw c::ContainerError("corrupt backend stream (LZMAError)");
  }
  return out > limit;
}

}  // namespace

void check_verbatim_room(const c::StreamRef& ref, std::string_view payload, const std::string& name) {
  // Dividing the budget avoids the overflow that multiplying the size could bring. If the cost
  // were 8, a budget of 800 bytes would allow 100 bytes of lines; exactly 100 passes, 101 is
  // refused.
  const uint64_t allowed = budget_in_force() / VERBATIM_COST;
  // A stored payload is its own decoded size, so only compressed ones go to decodes_past.
  if (ref.backend == c::B_STORED ? payload.size() <= allowed : !decodes_past(payload, ref.backend, allowed)) return;
  throw c::ContainerError(not_enough_memory_text(
      "search", name, std::nullopt, budget_in_force_text(),
      "the records it keeps whole as lines (records whose quoted fields hold line breaks, lines of another shape "
      "than the table's) take more than " +
          budget_text(allowed) + ", and a search holds them all with their cells, about " +
          std::to_string(VERBATIM_COST) + " times that; set a larger budget with " + MEMORY_BUDGET_VARIABLE));
}

}  // namespace qz7::readers

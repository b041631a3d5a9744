/*
 * Separates a JSON document into its fixed text and its scalar values grouped by path, and merges
 * the two again. Encoding lets parse_skeleton fill the skeleton and column ids while ChunkSink
 * gathers the values in the same pass; whatever cannot be rebuilt exactly is stored whole.
 * Decoding walks the skeleton once, and each 0x00 marker takes the next column id and then that
 * column's next value, so ids and values must keep document order.
 */
#include "jsondoc_codec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/json_common/json_errors.h"
#include "codecs/jsondoc/skeleton.h"
#include "framework/support/errors.h"
#include "framework/support/interrupt.h"
#include "framework/support/utf8.h"
#include "framework/support/varint.h"

namespace qz7::jsondoc {
namespace {

// Each column's values joined by "\n" as the scan finds them.
struct ChunkSink : ValueSink {
  struct Column {
    std::string chunk;
    uint64_t count = 0;
  };
  std::vector<Column> columns;
  bool raw_lf = false;

  void add(uint32_t col, std::string_view token, bool lf) override {
    if (col == columns.size()) columns.emplace_back();
    Column& c = columns[col];
    // The count, not the chunk's length, decides on the separator, so it stands between values
    // only: 1 and 2 become "1\n2".
    if (c.count++) c.chunk.push_back('\n');
    c.chunk.append(token);
    raw_lf = raw_lf || lf;
  }
};

Encoded raw_mode(std::string_view raw) {
  Encoded enc;
  enc.streams.put("meta", std::string(1, '\0'));
  enc.streams.put("raw", std::string(raw));
  return enc;
}

std::string_view need(const std::optional<std::string_view>& s, const char* name) {
  if (!s) throw MissingStream(name);
  return *s;
}

}  // namespace

Encoded encode_document(std::string_view raw) {
  // A 0x00 in the input would be taken for a value marker when the skeleton is read back.
  if (std::memchr(raw.data(), 0, raw.size()) || !valid_utf8(raw)) return raw_mode(raw);
  Skeleton sk;
  ChunkSink sink;
  bool parsed;
  try {
    parsed = parse_skeleton(raw, sk, sink);
  } catch (const ValueError&) {
    // Limits hit by the scan, such as too many distinct paths, fall back to raw mode too.
    parsed = false;
  }
  // A value holding a line feed cannot be cut back out of its chunk.
  if (!parsed || sink.raw_lf) return raw_mode(raw);

  Encoded enc;
  enc.document = true;
  enc.cols = sk.columns;
  std::string index;
  put_varint(index, uint64_t{sk.columns});
  size_t total = 0;
  for (const auto& c : sink.columns) {
    put_varint(index, uint64_t{c.chunk.size()});
    total += c.chunk.size();
    enc.values += c.count;
  }
  std::string values;
  values.reserve(total);
  for (auto& c : sink.columns) {
    values.append(c.chunk);
    // Frees each chunk as soon as it is copied, which clear() would not do, so the values are not
    // held twice in full.
    std::string().swap(c.chunk);
  }
  enc.streams.put("meta", std::string(1, '\x01'));
  enc.streams.put("skeleton", std::move(sk.skeleton));
  enc.streams.put("colids", std::move(sk.colids));
  enc.streams.put("value_index", std::move(index));
  enc.streams.put("values", std::move(values));
  return enc;
}

std::string decode_document(const DocStreams& streams, uint64_t max_output) {
  const std::string_view meta = need(streams.meta, "meta");
  if (!meta.empty() && meta[0] == '\0') {
    const std::string_view raw = need(streams.raw, "raw");
    if (raw.size() > max_output) throw OutputLimitError("jsondoc output exceeds decode ceiling");
    return std::string(raw);
  }
  const std::string_view skeleton = need(streams.skeleton, "skeleton");
  const std::string_view colids = need(streams.colids, "colids");
  const std::string_view index = need(streams.value_index, "value_index");
  const std::string_view values = need(streams.values, "values");

  // Chunk lengths: one varint each, so the count read is bounded by the bytes there.
  size_t pos = 0;
  const u128 count = read_varint128(index, pos);
  struct Cursor {
    size_t next;  // start of the column's next value
    size_t end;   // end of its chunk
    // Needed because next == end is ambiguous: after the "1" of chunk "1\n" an empty value is
    // still to come, and a zero-length chunk also holds one empty value.
    bool spent;   // every value taken
  };
  std::vector<Cursor> cursors;
  size_t start = 0;
  for (u128 k = 0; k < count; ++k) {
    const u128 len = read_varint128(index, pos);
    // Compares with the bytes left instead of adding first, so a huge length cannot overflow. With
    // 10 bytes of values, start 6 and length 9, end becomes 10 and later columns get empty chunks.
    const size_t end = len >= values.size() - start ? values.size() : start + static_cast<size_t>(len);
    cursors.push_back({start, end, false});
    start = end;
  }
  for (const Cursor& c : cursors) {
    const std::string_view chunk = values.substr(c.next, c.end - c.next);
    if (!valid_utf8(chunk)) throw json::Utf8DecodeError(chunk);
  }

  // Each value is taken at most once, so the output is at most this long.
  const uint64_t bound = uint64_t{skeleton.size()} + values.size();
  std::string out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(bound, max_output)));
  auto check = [&](size_t more) {
    if (out.size() + more > max_output) throw OutputLimitError("jsondoc output exceeds decode ceiling");
  };
  size_t ids = 0;
  size_t i = 0;
  const char* sk = skeleton.data();
  StopCheck look_for_stop;
  // For skeleton [0x00,0x00], ids 0 0 and chunk "1\n2", the first round writes "[1" and moves next
  // past the line feed. The second writes ",2" and marks the column spent; the third finds no
  // marker, writes "]" and stops.
  while (i < skeleton.size()) {
    look_for_stop();
    const void* hit = std::memchr(sk + i, 0, skeleton.size() - i);
    const size_t mark = hit ? static_cast<size_t>(static_cast<const char*>(hit) - sk) : skeleton.size();
    check(mark - i);
    out.append(sk + i, mark - i);
    if (!hit) break;
    const u128 id = read_varint128(colids, ids);
    // Compared at 128 bits, before the cast to size_t could fold a large id into range.
    if (id >= cursors.size()) throw IndexError("column id out of range");
    Cursor& c = cursors[static_cast<size_t>(id)];
    if (c.spent) throw IndexError("column has no values left");
    const void* lf = std::memchr(values.data() + c.next, '\n', c.end - c.next);
    const size_t stop = lf ? static_cast<size_t>(static_cast<const char*>(lf) - values.data()) : c.end;
    check(stop - c.next);
    out.append(values.data() + c.next, stop - c.next);
    if (lf)
      c.next = stop + 1;
    else
      c.spent = true;
    i = mark + 1;
  }
  return out;
}

}  // namespace qz7::jsondoc

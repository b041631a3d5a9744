// What both OSM decoders share: bounded output, stream cursors that never read
// outside their stream, and the rendering of decoded elements.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/osm/block_parser.h"
#include "codecs/osm/element_columns.h"
#include "codecs/osm/value_forms.h"
#include "framework/support/varint.h"

namespace qz7::osm {

// Largest output a decoder produces by default: the container's decode ceiling of one
// payload (2^34 bytes). One byte more is OutputLimitError (a ValueError).
inline constexpr uint64_t kDefaultMaxOutput = uint64_t(1) << 34;

// The decoded document: blocks joined by "\n", never longer than its limit.
class DecodeOutput {
 public:
  explicit DecodeOutput(uint64_t max_output) : max_(max_output) {}
  // Starts the next block: a "\n" after the previous one.
  void begin_block();
  // Starts the next block and appends its text.
  void add_block(std::string_view text) {
    begin_block();
    append(text);
  }
  void append(std::string_view s);
  // Appends the final "\n".
  void finish(bool trailing_nl);
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  uint64_t max_;
  bool first_ = true;
};

// Reads one stream front to back. Positions saturate: a length that runs past the
// end yields the bytes that remain and leaves the cursor past the end, so the next
// varint read fails with "truncated varint".
class StreamCursor {
 public:
  StreamCursor() = default;
  explicit StreamCursor(std::string_view data) : data_(data) {}
  u128 varint() { return read_varint128(data_, pos_); }
  i128 signed_varint() {
    const u128 z = varint();
    return (z & 1) ? -static_cast<i128>((z >> 1) + 1) : static_cast<i128>(z >> 1);
  }
  std::string_view bytes(u128 n);

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A decoded tag or member; texts are views into the streams and vocabularies.
struct DecodedTag {
  std::string_view key;
  std::string_view value;
};
struct DecodedMember {
  uint8_t type;
  i128 ref;
  std::string_view role;
};

// The entry of a vocabulary at an id read from a stream: IndexError when out of range.
std::string_view vocab_entry(const std::vector<std::string_view>& vocab, u128 id);
// The member type code read from a stream: MemberTypeError when not 0, 1 or 2.
uint8_t member_type(u128 code);
// A tag value: Utf8Error unless strict UTF-8. Verbatim texts are not checked: they
// hold lines exactly as the input had them, bytes that are not UTF-8 included.
std::string_view checked_text(std::string_view bytes);

// Canonical lines of decoded elements, added to out as one block. Timestamps and
// coordinates are formatted here (after every read of the element), so their errors
// come after the stream errors of the same element. A timestamp no 64-bit time
// holds is damage in the stream like any other: ValueError, as for a year outside
// 1..9999 (fmt_ts itself raises OverflowError there).
void add_node(DecodeOutput& out, i128 id, u128 version, i128 ts, i128 lat, i128 lon, std::span<const DecodedTag> tags);
void add_way(DecodeOutput& out, i128 id, u128 version, i128 ts, std::span<const i128> nds,
             std::span<const DecodedTag> tags);
void add_relation(DecodeOutput& out, i128 id, u128 version, i128 ts, std::span<const DecodedMember> members,
                  std::span<const DecodedTag> tags);

// The replay both decoders share. Per opcode: 0 takes the next verbatim record
// (varint length, text), 1 the next node, 2 the next way, every other value the next
// relation. An element is read column by column, in column order, from
// cursors[column] (a StreamCursor& for each Column), with 128-bit running values that
// start at 0 for ids, timestamps and refs, and for lat and lon too when
// delta_coordinates (else they are read as they stand). Bytes left in any stream are
// ignored.
template <class Cursors>
void replay_blocks(std::string_view opcodes, StreamCursor& verbatim, Cursors& cursors,
                   const std::vector<std::string_view>& tag_keys, const std::vector<std::string_view>& roles,
                   bool delta_coordinates, DecodeOutput& out) {
  i128 last_node_id = 0, last_node_ts = 0, last_lat = 0, last_lon = 0;
  i128 last_way_id = 0, last_way_ts = 0, last_nd = 0;
  i128 last_rel_id = 0, last_rel_ts = 0, last_mref = 0;
  std::vector<DecodedTag> tags;
  std::vector<i128> nds;
  std::vector<DecodedMember> members;
  const auto read_tags = [&](Column count, Column key, Column value) {
    tags.clear();
    for (u128 n = cursors[count].varint(); n > 0; --n) {
      const u128 kid = cursors[key].varint();
      StreamCursor& values = cursors[value];
      const u128 vlen = values.varint();
      const std::string_view text = checked_text(values.bytes(vlen));
      tags.push_back({vocab_entry(tag_keys, kid), text});
    }
  };
  for (const char byte : opcodes) {
    const auto op = static_cast<uint8_t>(byte);
    if (op == OP_VERBATIM) {
      const u128 len = verbatim.varint();
      out.add_block(verbatim.bytes(len));
    } else if (op == OP_NODE) {
      last_node_id += cursors[N_ID].signed_varint();
      const u128 version = cursors[N_VER].varint();
      last_node_ts += cursors[N_TS].signed_varint();
      const i128 lat = cursors[N_LAT].signed_varint();
      const i128 lon = cursors[N_LON].signed_varint();
      if (delta_coordinates) {
        last_lat += lat;
        last_lon += lon;
      } else {
        last_lat = lat;
        last_lon = lon;
      }
      read_tags(N_TAGCNT, N_TAGKEY, N_TAGVAL);
      add_node(out, last_node_id, version, last_node_ts, last_lat, last_lon, tags);
    } else if (op == OP_WAY) {
      last_way_id += cursors[W_ID].signed_varint();
      const u128 version = cursors[W_VER].varint();
      last_way_ts += cursors[W_TS].signed_varint();
      nds.clear();
      for (u128 n = cursors[W_NDCNT].varint(); n > 0; --n) {
        last_nd += cursors[W_NDREF].signed_varint();
        nds.push_back(last_nd);
      }
      read_tags(W_TAGCNT, W_TAGKEY, W_TAGVAL);
      add_way(out, last_way_id, version, last_way_ts, nds, tags);
    } else {
      last_rel_id += cursors[R_ID].signed_varint();
      const u128 version = cursors[R_VER].varint();
      last_rel_ts += cursors[R_TS].signed_varint();
      members.clear();
      for (u128 n = cursors[R_MEMCNT].varint(); n > 0; --n) {
        const u128 type = cursors[R_MEMTYPE].varint();
        last_mref += cursors[R_MEMREF].signed_varint();
        const u128 role = cursors[R_MEMROLE].varint();
        const uint8_t code = member_type(type);
        members.push_back({code, last_mref, vocab_entry(roles, role)});
      }
      read_tags(R_TAGCNT, R_TAGKEY, R_TAGVAL);
      add_relation(out, last_rel_id, version, last_rel_ts, members, tags);
    }
  }
}

}  // namespace qz7::osm

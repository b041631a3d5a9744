// What both OSM decoders share: bounded output, stream cursors that never read
// outside their stream, and the rendering of decoded elements.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// A tag value or verbatim text: Utf8Error unless strict UTF-8.
std::string_view checked_text(std::string_view bytes);

// Canonical lines of decoded elements, added to out as one block. Timestamps and
// coordinates are formatted here (after every read of the element), so their errors
// come after the stream errors of the same element.
void add_node(DecodeOutput& out, i128 id, u128 version, i128 ts, i128 lat, i128 lon, std::span<const DecodedTag> tags);
void add_way(DecodeOutput& out, i128 id, u128 version, i128 ts, std::span<const i128> nds,
             std::span<const DecodedTag> tags);
void add_relation(DecodeOutput& out, i128 id, u128 version, i128 ts, std::span<const DecodedMember> members,
                  std::span<const DecodedTag> tags);

}  // namespace qz7::osm

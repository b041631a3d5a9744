// Decoding the columnar stream set of the osm domain (columns.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/osm/decoding.h"
#include "codecs/osm_v2/columns.h"

namespace qz7::osm {

// The streams as the decoder reads them. The caller has looked up the five leading
// streams and read both vocabularies; an element column the stream set lacks is
// nullopt, and is an error (KeyError naming it) only when a read first needs it.
struct ColumnarInput {
  bool trailing_nl = false;
  std::string_view opcodes;
  std::vector<std::string_view> tag_keys, roles;
  std::string_view verbatim;
  std::array<std::optional<std::string_view>, kColumnCount> columns;
};

// Replays the opcodes: 0 takes the next verbatim record, 1 the next node, 2 the next
// way, every other value the next relation, reading each column through its own
// cursor with 128-bit running values (all 0 at the start). Bytes left in any column
// are ignored. Errors: KeyError for a missing column, ValueError "truncated varint" /
// "varint too long", IndexError for a key or role id past its vocabulary,
// MemberTypeError, Utf8Error, the timestamp errors of format_timestamp,
// OutputLimitError past max_output. Nothing is allocated from a count read.
std::string decode_columnar(const ColumnarInput& in, uint64_t max_output = kDefaultMaxOutput);

}  // namespace qz7::osm

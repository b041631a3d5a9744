// Decoding the row-major stream set of CodecOSM (layout in row_encoder.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/osm/decoding.h"

namespace qz7::osm {

// The streams as the decoder reads them; the caller has already looked up every
// stream and read both vocabularies.
struct RowMajorInput {
  bool trailing_nl = false;
  std::string_view opcodes;
  std::vector<std::string_view> tag_keys, roles;
  std::string_view nodes, ways, relations, verbatim;
};

// Replays the opcodes: 0 takes the next verbatim record, 1 the next node record, 2
// the next way record, every other value the next relation record, each from its
// stream's own cursor with its own running values (128-bit, starting at 0). Bytes
// left in any stream are ignored. Errors: ValueError "truncated varint" / "varint
// too long", IndexError for a key or role id past its vocabulary, MemberTypeError,
// Utf8Error, the timestamp errors of format_timestamp, OutputLimitError past
// max_output. Nothing is allocated from a count read from the streams.
std::string decode_row_major(const RowMajorInput& in, uint64_t max_output = kDefaultMaxOutput);

}  // namespace qz7::osm

// The whole-document JSON codec (domain jsondoc, codec id 6).
//
// Document mode stores a single UTF-8 JSON document as five streams:
//   meta         the byte 0x01
//   skeleton     the document with every scalar value replaced by 0x00 (skeleton.h)
//   colids       one varint column id per marker, in document order
//   value_index  varint column count, then varint byte length of each column's chunk
//   values       the chunks back to back; a chunk is its column's value texts joined
//                by "\n"
// Raw mode stores anything else unchanged as meta 0x00 and raw. Raw mode is chosen
// for input holding a 0x00 byte, input that is not strict UTF-8, input the skeleton
// scan refuses, and a document with a line feed inside a string value (the values
// stream could not carry it). Decoding needs no JSON parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/support/stream_set.h"

namespace qz7::jsondoc {

// Largest output decode produces by default: the container's decode ceiling.
inline constexpr uint64_t kMaxOutput = uint64_t{1} << 34;

struct Encoded {
  StreamSet streams;
  bool document = false;  // document mode ("doc"), else raw mode ("raw")
  uint64_t cols = 0;      // columns (0 in raw mode)
  uint64_t values = 0;    // scalar values (0 in raw mode)
};

// The stream set of raw, in document mode when raw is one clean document.
Encoded encode_document(std::string_view raw);

// The streams a decode reads; a stream absent from the set is nullopt and raises
// KeyError(name) when the decode needs it.
struct DocStreams {
  std::optional<std::string_view> meta, raw, skeleton, colids, value_index, values;
};

// Rebuilds the bytes of a stream set. Errors, in the order the steps meet them:
// KeyError(name) for a missing stream (raw mode: meta, raw; document mode: meta,
// skeleton, colids, value_index, values); ValueError "truncated varint" / "varint too
// long" in value_index or colids; json::Utf8DecodeError (data: a view of the chunk)
// for a chunk that is not strict UTF-8; IndexError for a column id not below the column count or a marker whose
// column has no value left; OutputLimitError past max_output bytes. Chunk lengths
// beyond the end of values are cut short, surplus bytes ignored.
std::string decode_document(const DocStreams& streams, uint64_t max_output = kMaxOutput);

}  // namespace qz7::jsondoc

/*
 * Sums stream sizes and supplies a decoder's default path: prepare unpacks a directory into a
 * holder, whose stream set decode_prepared hands to decode_taking.
 */
#include "framework/pipeline/stream_codec.h"

namespace qz7::pipeline {

uint64_t EncodedStreams::total() const {
  uint64_t n = 0;
  for (const auto& e : entries) n += e.data.size();
  return n;
}

PreparedStreams StreamDecoder::prepare(std::string_view blob, size_t pos, uint64_t ceiling) {
  auto set = std::make_shared<StreamSet>(container::unpack(blob, pos, ceiling));
  uint64_t bytes = 0;
  for (const auto& item : set->items) bytes += item.second.size();
  return {set, bytes};
}

Decoded StreamDecoder::decode_prepared(PreparedStreams streams) {
  // The cast is unchecked: holder must own a StreamSet, as prepare's does.
  return decode_taking(std::move(*std::static_pointer_cast<StreamSet>(streams.holder)));
}

}  // namespace qz7::pipeline

#include "framework/pipeline/stream_codec.h"

namespace qz7::pipeline {

uint64_t EncodedStreams::total() const {
  uint64_t n = 0;
  for (const auto& e : entries) n += e.data.size();
  return n;
}

}  // namespace qz7::pipeline

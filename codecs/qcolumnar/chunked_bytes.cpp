/*
 * Keeps appended bytes in a list of chunks: append fills the last one before it adds another, and
 * drain_into copies them out in order and leaves the object empty for reuse.
 */
#include "codecs/qcolumnar/chunked_bytes.h"

#include <cstring>

namespace qz7::qcolumnar {

void ChunkedBytes::append(std::string_view data) {
  size_ += data.size();
  while (!data.empty()) {
    // A first append of 10 bytes gets a 1 MiB chunk, one of 1 MiB or more gets 64 MiB, as does
    // each later chunk.
    if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) {
      // Small streams stay small: the first chunk is sized to its first append.
      const size_t cap = chunks_.empty() && data.size() < kChunk / 64 ? kChunk / 64 : kChunk;
      chunks_.push_back({std::unique_ptr<char[]>(new char[cap]), 0, cap});
    }
    Chunk& c = chunks_.back();
    const size_t n = data.size() < c.capacity - c.used ? data.size() : c.capacity - c.used;
    std::memcpy(c.data.get() + c.used, data.data(), n);
    c.used += n;
    data.remove_prefix(n);
  }
}

void ChunkedBytes::drain_into(char* dst) {
  for (auto& c : chunks_) {
    std::memcpy(dst, c.data.get(), c.used);
    dst += c.used;
    c.data.reset();
  }
  chunks_.clear();
  size_ = 0;
}

std::string ChunkedBytes::take() {
  std::string out(size_, '\0');
  drain_into(out.data());
  return out;
}

}  // namespace qz7::qcolumnar

// A byte string kept as a list of large chunks: appending never moves what is
// already there, and each chunk goes back to the system as soon as it is drained, so
// a large stream is held once, not twice, on its way out.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::qcolumnar {

class ChunkedBytes {
 public:
  // Chunks of this size are allocated outside the heap (mmap), so freeing one gives its
  // memory back at once.
  static constexpr size_t kChunk = size_t{64} << 20;

  void append(std::string_view data);
  size_t size() const { return size_; }
  // Copies the bytes into dst (size() bytes of room) and releases every chunk.
  void drain_into(char* dst);
  // The bytes as one string; releases every chunk.
  std::string take();

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t used = 0, capacity = 0;
  };
  std::vector<Chunk> chunks_;
  size_t size_ = 0;
};

}  // namespace qz7::qcolumnar

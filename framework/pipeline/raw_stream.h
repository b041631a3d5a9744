// The RAW container's payload made and read a piece at a time, so that an input of any
// size passes through a bounded amount of memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace qz7::pipeline {

// Receives each piece of output as it is made.
using Sink = std::function<void(std::string_view)>;

// Compresses input handed in pieces into one backend payload (container/backend.h):
// xz at preset, zstd at the level the preset stands for with its content checksum,
// or the bytes as they are (stored). The xz payload is byte for byte the one
// backend_compress makes of the whole input at once (liblzma's output does not depend
// on how its input is cut); the zstd frame is made with the whole size pledged, as a
// one-call compression knows it, but may differ from that one's bytes (zstd makes no
// such promise). Errors as backend_compress's. Not thread-safe.
class RawEncoder {
 public:
  // total: the number of input bytes that will be handed in (zstd pledges it; both
  // fit their window to it).
  RawEncoder(int64_t backend, int64_t preset, uint64_t total, Sink sink);
  ~RawEncoder();
  RawEncoder(const RawEncoder&) = delete;
  RawEncoder& operator=(const RawEncoder&) = delete;
  void update(std::string_view piece);
  // Ends the payload; nothing may be handed in afterwards.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Decodes one backend payload handed in pieces, handing the output on as it is made.
// Errors are backend_decompress's, with the same texts: ContainerError "corrupt
// backend stream (EOFError)" from finish() when the payload ended inside its stream,
// "corrupt backend stream (LZMAError)" / "corrupt zstd stream" for damaged data,
// "xz output exceeds decode ceiling" / "zstd output exceeds decode ceiling" past
// ceiling bytes. Bytes after the first xz stream or zstd frame are ignored. Not
// thread-safe.
class RawDecoder {
 public:
  RawDecoder(int64_t backend, uint64_t ceiling, Sink sink);
  ~RawDecoder();
  RawDecoder(const RawDecoder&) = delete;
  RawDecoder& operator=(const RawDecoder&) = delete;
  void update(std::string_view piece);
  void finish();
  uint64_t produced() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qz7::pipeline

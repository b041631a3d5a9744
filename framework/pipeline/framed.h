// The framed stream container: line-oriented input compressed chunk by chunk.
//
//   MAGIC_STREAM, codec id, varint lines per chunk (not needed to decode),
//   frames back to back, then the integrity trailer (SHA-256 of the whole input).
//   frame: varint payload length L (kind byte included), then the payload:
//     0x00 + stream directory of the chunk's stream set   (directory frame)
//     0x01 + backend byte + the chunk compressed whole    (raw frame)
//   A reader takes any kind byte other than 1 as a directory frame.
// There is no frame count and no end frame: the frames end where the core ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qz7::pipeline {

inline constexpr uint8_t FRAME_DIRECTORY = 0x00;
inline constexpr uint8_t FRAME_RAW = 0x01;

// The payload of a chunk's frame: the raw form when its payload is strictly shorter
// than the directory form (len(raw) + 1 < len(body)), else the directory form.
// raw_taken tells which.
std::string frame_payload(std::string_view body, std::string_view raw, uint8_t backend, bool& raw_taken);

struct Frame {
  uint8_t kind;             // payload byte 0
  std::string_view rest;    // the payload after the kind byte
};

// Walks the frames of a core (the container without its trailer) from the first
// frame on. Errors: ValueError "truncated varint" / "varint too long" from a frame
// length, ContainerError "frame length out of range" (length 0 or past the end).
class FrameReader {
 public:
  FrameReader(std::string_view core, size_t first_frame) : core_(core), pos_(first_frame) {}
  bool next(Frame& frame);

 private:
  std::string_view core_;
  size_t pos_;
};

}  // namespace qz7::pipeline

// The framed stream container: line-oriented input compressed chunk by chunk.
//
//   MAGIC_STREAM, codec id, varint lines per chunk (not needed to decode),
//   frames back to back, then the integrity trailer (SHA-256 of the whole input).
//   frame: varint payload length L (kind byte included), then the payload:
//     0x00 + stream directory of the chunk's stream set   (directory frame)
//     0x01 + backend byte + the chunk compressed whole    (raw frame)
//     0x10 + backend byte + a primed payload (primed.h) of the chunk, primed by the
//            bytes of the chunk before it                  (primed raw frame)
//     0x11 + stream directory whose payloads are primed payloads, each primed by the
//            stream of the same name of the frame before, which must then be a
//            directory frame (0x00 or 0x11); a stream without one is primed by nothing
//                                                          (primed directory frame)
//   A reader takes any other kind byte as a directory frame.
// The primed frames are written by compress's bounded path, so that what one frame
// holds serves the next (a repeated log costs a match, a template or a vocabulary is
// not stored again): a frame decodes with what the archive holds, the frame before it
// decoded. The history is one frame's bytes or streams, at most the xz dictionary of
// the preset, so the decoder holds two chunks, and frames are encoded side by side,
// each primed by an input its encoder already has.
// There is no frame count and no end frame: the frames end where the core ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/container/directory.h"
#include "framework/support/file_io.h"
#include "framework/support/stream_set.h"

namespace qz7::pipeline {

inline constexpr uint8_t FRAME_DIRECTORY = 0x00;
inline constexpr uint8_t FRAME_RAW = 0x01;
inline constexpr uint8_t FRAME_PRIMED_RAW = 0x10;
inline constexpr uint8_t FRAME_PRIMED_DIRECTORY = 0x11;

// The payload of a chunk's frame: the raw form when its payload is strictly shorter
// than the directory form (len(raw) + 1 < len(body)), else the directory form.
// raw_taken tells which.
std::string frame_payload(std::string_view body, std::string_view raw, uint8_t backend, bool& raw_taken);

// The streams of a stream set by name, viewed where they are held: what primes the
// streams of a primed directory frame.
using StreamRefs = std::unordered_map<std::string, std::string_view>;
// The views of set's streams, for as long as it lives.
StreamRefs refs_of(const StreamSet& set);

// The stream directory of a primed directory frame (without its kind byte): each
// stream as a primed payload (primed.h), primed by the stream of the same name in refs
// (none, or no such stream: by nothing). Cancelled, within 1 MiB of input, once cancel
// is raised; dict_cap as primed_compress takes it.
std::string primed_directory(const std::vector<container::PackEntry>& entries, const StreamRefs* refs,
                             uint32_t preset, const std::atomic<bool>* cancel, uint64_t dict_cap);
// The stream set of a primed directory frame (body: the payload after its kind byte),
// walked with unpack's checks, each stream decoded against refs. ceiling bounds the
// whole set.
StreamSet primed_stream_set(std::string_view body, const StreamRefs* refs, uint64_t ceiling);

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

// The same walk over the frames of a container file, read one frame at a time, so
// memory is bounded by the largest frame, not the file. The frames lie between
// first_frame and core_end (where the trailer begins). A frame's rest stays valid
// until the next call. Errors as FrameReader's, read errors SysError, and
// ContainerError "container file changed while it was read" when the file ends
// before core_end.
class FileFrameReader {
 public:
  FileFrameReader(const InputFile& file, uint64_t first_frame, uint64_t core_end)
      : file_(file), pos_(first_frame), end_(core_end) {}
  bool next(Frame& frame);

 private:
  void read(uint64_t offset, size_t n, std::string& out);
  const InputFile& file_;
  uint64_t pos_, end_;
  std::string head_, payload_;
};

}  // namespace qz7::pipeline

// The stream directory: a stream set with one backend payload per stream.
//
//   varint count
//   per stream: varint name length, UTF-8 name, backend byte, varint payload
//               length, payload
//
// No alignment, terminator, offsets or checksum; the directory ends right after the
// last payload and whatever follows it (a trailer, another frame) is not read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/container/directory_file.h"
#include "framework/container/format.h"
#include "framework/support/stream_set.h"

namespace qz7::container {

struct PackEntry {
  std::string_view name;  // UTF-8
  std::string_view data;  // the raw stream
  int64_t backend;        // backend byte of this entry; must lie in 0..255
};

struct PackResult {
  std::string body;                                   // the directory bytes
  std::vector<std::pair<uint64_t, uint64_t>> sizes;   // (raw length, payload length) per entry
};

// Packs the entries in order. Streams are compressed concurrently when that pays
// (several large streams): one stream per worker, at most QZ7_ENCODE_WORKERS of them,
// every worker beside the calling thread granted an EncoderSlot (threads.h: the
// cores, QZ7_THREADS and the memory the process may still claim, each worker counted
// with its encoder, the payload it writes and its thread); the bytes never depend on
// it. A stream that runs out of memory (std::bad_alloc) beside other encoders is
// compressed once more on its own after them. An entry whose backend lies outside
// 0..255 throws ValueError("byte must be in range(0, 256)") once its payload is
// compressed; compressor errors pass through. Errors surface in entry order, as a
// serial pack would meet them.
//
// between, when given, runs on the calling thread after each stream that thread
// compresses and, once it has none left, every few milliseconds while the workers
// compress theirs (an interrupt check). What it throws ends the pack: no further
// stream is started, the workers' compressions end within 1 MiB of input, and the
// exception propagates. A raised cancel flag ends every compression within 1 MiB of
// input (Cancelled).
PackResult pack(const std::vector<PackEntry>& entries, int64_t preset, const std::function<void()>& between = {},
                const std::atomic<bool>* cancel = nullptr);

// A stream name that is not strict UTF-8 (the bytes are kept for the caller's own
// decoding error).
struct StreamNameError : ValueError {
  StreamNameError(std::string name_bytes)
      : ValueError("stream name is not valid UTF-8"), name(std::move(name_bytes)) {}
  std::string name;
};

// Reads the directory that starts at pos of blob and hands each entry, in directory
// order, to sink as soon as its payload is decoded. Checks, in this order per step:
//   varint errors: ValueError "truncated varint" / "varint too long"
//   count > blob size: "stream count exceeds input size"
//   name past the end: "stream name out of range"
//   name not UTF-8: StreamNameError
//   no backend byte: "truncated stream header"
//   payload past the end: "stream body out of range"
//   payload decode: the errors of backend_decompress
// (the quoted ones ContainerError). Lengths up to 2^70 compare exactly; nothing is
// allocated from a count or length before it is checked against the bytes present.
// ceiling bounds the xz and zstd output of the whole directory, not of each payload:
// the payload that would take the total past it fails with its backend's ceiling
// message. Stored payloads, copies of bytes present, do not count.
using UnpackSink = std::function<void(std::string_view name, std::string&& data)>;
void unpack_each(std::string_view blob, size_t pos, uint64_t ceiling, const UnpackSink& sink);

// Whether the directory at pos of blob has no streams or a stored one: no backend
// checks a stored payload, so only an integrity trailer can tell a changed byte in it.
// Walks the headers with unpack_each's checks and errors, decodes nothing.
bool stores_unchecked(std::string_view blob, size_t pos);

// The entries of the directory at pos of blob (offsets within blob), walked with
// unpack_each's checks and errors without decoding anything, and in end the offset
// right after the last payload.
std::vector<StreamRef> directory_refs(std::string_view blob, size_t pos, uint64_t& end);

// unpack_each into a stream set: a repeated name keeps its first place and takes the
// later bytes.
StreamSet unpack(std::string_view blob, size_t pos = 0, uint64_t ceiling = MAX_BACKEND_OUT);

}  // namespace qz7::container

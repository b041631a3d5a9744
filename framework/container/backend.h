// Entropy backends: one payload per call, xz, zstd or stored.
//
// A payload carries nothing beyond its compressor's own format; its length and
// backend byte are recorded by whoever stores it. Thread-safe: every call builds its
// own encoder or decoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/container/format.h"
#include "framework/support/xz.h"
#include "framework/support/zstd.h"

namespace qz7::container {

// Compresses data under backend (B_STORED: a copy; B_ZSTD: one zstd frame at level 3
// for presets 0..9, at level preset from 10 up, ending in the frame's content
// checksum, which every decoder verifies; any other value: one xz stream at preset,
// byte-identical to the interpreter's lzma.compress, its CRC-64 likewise verified). Compressor errors pass
// through: LzmaError for a preset xz refuses, std::bad_alloc for memory. A raised
// cancel flag ends an xz compression within 1 MiB of input with Cancelled (the
// other backends check it only before they start). An xz compression runs on xz when
// given (the caller's encoder, kept from one payload to the next on one thread: the
// same bytes, without a fresh encoder's memory to map), else on an encoder of its own.
std::string backend_compress(std::string_view data, int64_t backend, int64_t preset,
                             const std::atomic<bool>* cancel = nullptr, XzEncoder* xz = nullptr);

// backend_compress, except that an xz payload is given up (nullopt) once it has grown
// past limit bytes before its end (xz_compress_within); the other backends make
// their payload whole.
std::optional<std::string> backend_compress_within(std::string_view data, int64_t backend, int64_t preset,
                                                   const std::atomic<uint64_t>& limit,
                                                   const std::atomic<bool>* cancel = nullptr);

// The memory one backend_compress call's encoder takes for an input of any size (0
// when unknown).
uint64_t encoder_memory(int64_t backend, int64_t preset);
// The memory an encoder fitted to input_bytes maps (xz: its window and match-finder
// tables, its dictionary no larger than the input; zstd: its context, its window no
// larger than the input).
uint64_t encoder_reserve(int64_t backend, int64_t preset, uint64_t input_bytes);
// The memory such an encoder holds while it compresses input_bytes: xz's hash table (a
// tenth of its tables, which it clears whole) and, of its window and match-finder
// tree, only what the input fills (about nine bytes a byte); never more than the whole
// (encoder_reserve). Under an address-space limit (ulimit -v), where every byte mapped
// counts whether touched or not, the whole.
uint64_t encoder_memory(int64_t backend, int64_t preset, uint64_t input_bytes);

// Decodes one payload. Never produces more than ceiling + 1 bytes, never allocates
// from a size the payload declares, decodes only the first xz stream or zstd frame
// (bytes after it are ignored), and decodes xz with a 1 GiB memory limit. A zstd
// frame with a content checksum is verified against it; one without (payloads written
// before every frame carried it) decodes unchecked.
// Errors, all ContainerError except memory exhaustion (std::bad_alloc, unchanged):
//   "xz output exceeds decode ceiling", "zstd output exceeds decode ceiling",
//   "corrupt zstd stream", "corrupt backend stream (LZMAError)" for damaged xz data,
//   "corrupt backend stream (EOFError)" for a payload that ends inside its stream
//   (an empty xz or zstd payload included): a cut payload is never a silent prefix.
std::string backend_decompress(std::string_view data, int64_t backend, uint64_t ceiling = MAX_BACKEND_OUT);

// The first bytes, at most n, of what a payload decodes to (fewer when it ends
// sooner, a cut payload included): enough to tell what it holds without decoding it
// whole. xz decodes with the XZ_MEMLIMIT memory limit. Damaged data is a
// ContainerError.
std::string backend_decompress_head(std::string_view data, int64_t backend, size_t n);

// backend_decompress for the payload of the stream name: its errors carry, as their
// reason, which stream is cut or damaged ("damaged archive: the xz stream of 'meta'
// is cut").
std::string decode_stream(std::string_view payload, int64_t backend, uint64_t ceiling, std::string_view name);

// Bytes of a payload's head that payload_carries_check reads.
inline constexpr size_t PAYLOAD_HEAD_LEN = ZSTD_HEADER_LEN > XZ_HEADER_LEN ? ZSTD_HEADER_LEN : XZ_HEADER_LEN;

// Whether a payload under backend carries a check of its content that
// backend_decompress verifies, told from its first PAYLOAD_HEAD_LEN bytes (head; all
// of a shorter payload): an xz stream whose header names a check (every xz payload
// this system writes), a zstd frame with its content checksum; never a stored one.
bool payload_carries_check(std::string_view head, int64_t backend);

// The zstd level a preset stands for.
inline int zstd_level(int64_t preset) {
  if (preset < 10) return 3;
  return preset > 1000 ? 1000 : static_cast<int>(preset);
}

}  // namespace qz7::container

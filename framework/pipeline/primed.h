// A primed payload: bytes compressed by xz's LZMA2 coder started on a history that
// the decoder holds as well (the bytes of the frame before, or the stream of the same
// name in it), so that what the history held costs a match, not its bytes again.
//
//   varint H            the history's last H bytes prime the coder (H = 0: none)
//   varint dict_size    the LZMA2 dictionary the encoder used (the decoder's own)
//   4 bytes             CRC-32 of the decoded bytes, little-endian
//   raw LZMA2 data      ending with its end marker
//
// The dictionary is the preset's, no larger than the history and the data together
// (at least 4 KiB), and the history taken is at most that dictionary: what the coder
// holds is bounded by the preset, whatever the sizes handed in.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz7::pipeline {

// Compresses data primed on the tail of history at preset (level and extreme flag of
// xz's presets). LzmaError for a preset liblzma refuses, std::bad_alloc for memory,
// Cancelled within 64 KiB of input once cancel is raised or the work of the calling
// thread is called off, and what a stop throws there (check_interrupt()).
// The dictionary is no larger than dict_cap (the chunk the memory plan counted on, for
// a chunk that turns out larger: a line longer than the plan's mean), nor than the
// history and data together, nor than the preset's. The bytes of data it has taken in
// advance the calling thread's progress part (progress.h).
std::string primed_compress(std::string_view history, std::string_view data, uint32_t preset,
                            const std::atomic<bool>* cancel = nullptr, uint64_t dict_cap = UINT64_MAX);

// Decodes a primed payload against the history it was made with. ContainerError
// "primed frame without its reference" when history is shorter than the payload's H,
// "corrupt backend stream (LZMAError)" for damaged data or a dictionary past the
// decoder's memory limit, "corrupt backend stream (EOFError)" for a payload cut short,
// "xz output exceeds decode ceiling" past ceiling bytes, and "primed payload fails its
// check" when the CRC-32 differs.
// expected: the size the caller expects the bytes to have (0: unknown), the room first
// made for them.
std::string primed_decompress(std::string_view history, std::string_view payload, uint64_t ceiling,
                              uint64_t expected = 0);

// The memory the encoder of primed_compress touches for a history of history bytes
// and data of data bytes at preset: its hash table and about nine bytes a byte of
// what its dictionary holds (0 for a preset liblzma refuses).
uint64_t primed_encoder_memory(uint32_t preset, uint64_t history, uint64_t data, uint64_t dict_cap = UINT64_MAX);

// The history primed_compress takes at preset: its dictionary (the bytes further back
// are never reached).
uint64_t primed_window(uint32_t preset);

}  // namespace qz7::pipeline

// Column blocks: one tag byte (B_BLK_XZ or B_BLK_ZSTD), then the compressed payload.
//
// xz payloads are one .xz stream exactly as Python's lzma.compress(raw, preset)
// writes it, its CRC-64 verified on decoding; zstd payloads are one frame at level 19
// with the content size recorded and the frame's content checksum, which decoding
// verifies, so a changed byte in any block is an error and never changed cells.
// Frames without the checksum (blocks written before it was added) still decode.
// Thread-safe: every call builds its own contexts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/support/xz.h"
#include "framework/support/zstd.h"

namespace qz7::qcolumnar {

// Memory limit of the xz block decoder (well above what any preset needs).
constexpr uint64_t XZ_DECODE_MEMLIMIT = uint64_t{1} << 30;

// A block of a tag and a payload.
std::string tag_block(uint8_t tag, std::string_view payload);

// The zstd payload of a block: one frame of raw at level 19 with its content checksum.
// Throws as zstd_compress. With zstd, made on that context (the same frame).
std::string zstd_block_payload(std::string_view raw, ZstdEncoder* zstd = nullptr);

// zstd_block_payload as the candidate beside an xz block: nullopt when zstd fails (the
// xz block stays); a stop (check_interrupt(), support/interrupt.h) passes through.
std::optional<std::string> zstd_candidate(std::string_view raw, ZstdEncoder* zstd = nullptr);

// Compresses one block. zstd_only: tag 1 always. Otherwise the shorter of the xz
// block at preset and the zstd block (a tie keeps xz); a zstd failure keeps xz.
// Throws LzmaError for a preset liblzma refuses, std::bad_alloc when memory runs out.
std::string block_compress(std::string_view raw, uint32_t preset, bool zstd_only);

// block_compress of every payload, on pool when there is one (null: the calling
// thread). The xz and zstd candidates of a block are separate jobs, started largest
// payload first, so a few large blocks do not leave threads idle; the result equals
// block_compress payload by payload. Failures as run_indexed reports them.
class WorkerPool;
std::vector<std::string> compress_blocks(const std::vector<std::string_view>& payloads, uint32_t preset,
                                         bool zstd_only, WorkerPool* pool);

// Decodes one block into at most max_out bytes. Throws ValueError with the codec's
// messages: "empty qcolumnar block", "unknown qcolumnar block codec N",
// "xz block exceeds decode ceiling", "zstd block exceeds decode ceiling" (also for a
// frame that declares more, before decoding), "corrupt zstd block",
// "corrupt qcolumnar block (LZMAError)" for damaged xz data,
// "corrupt qcolumnar block (EOFError)" for a payload that ends inside its stream or
// frame (an empty one included), "corrupt qcolumnar block (MemoryError)" when memory
// runs out. Bytes after the end of the stream or frame are ignored. Output grows step
// by step; no size read from the data is allocated before it is produced.
std::string block_decompress(std::string_view blk, uint64_t max_out = (uint64_t{1} << 32));

// Bytes of a block's head that block_carries_check reads: the tag and the head of its
// payload.
inline constexpr size_t BLOCK_HEAD_LEN = 1 + (ZSTD_HEADER_LEN > XZ_HEADER_LEN ? ZSTD_HEADER_LEN : XZ_HEADER_LEN);

// Whether a block carries a check of its content that block_decompress verifies, told
// from its first BLOCK_HEAD_LEN bytes (head; all of a shorter block): an xz block whose
// stream names a check, a zstd block whose frame has its content checksum (blocks
// written before it was added have none).
bool block_carries_check(std::string_view head);

// Bytes of a block's end that block_decoded_size reads: an xz stream's footer and the
// index before it (one block's index takes a few bytes).
inline constexpr size_t BLOCK_TAIL_LEN = 64;

// The bytes a block decodes to, as its stream records it, without decoding it: the
// content size a zstd frame declares (read from head, the block's first BLOCK_HEAD_LEN
// bytes), the uncompressed size an xz stream's index records (read from tail, its last
// BLOCK_TAIL_LEN bytes); for a shorter block both are the whole block. nullopt when
// they do not say (a frame without its size, a legacy .lzma stream, a damaged one):
// only decoding then tells.
std::optional<uint64_t> block_decoded_size(std::string_view head, std::string_view tail);

// For decoding straight into caller-owned memory: the content size a complete zstd
// block declares, when it declares one of at most max_out bytes (0 otherwise, also
// for xz blocks).
uint64_t zstd_block_declared_size(std::string_view blk, uint64_t max_out);

// Decodes a zstd block whose declared size is n (zstd_block_declared_size) into dst,
// which holds n bytes. Returns false when the frame does not decode to exactly n
// bytes; the caller then falls back to block_decompress for the error.
bool zstd_block_decode_into(std::string_view blk, char* dst, uint64_t n);

}  // namespace qz7::qcolumnar

// One-shot xz compression with the interpreter's exact bytes and errors.
//
// Thread-safe: every call builds its own liblzma stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <lzma.h>

#include "errors.h"

namespace qz7 {

// The dictionary an xz encoder at preset takes for an input of input_bytes: the
// preset's own (preset_dict), or, for a smaller input, the least size an xz header
// names exactly (2^n or 2^n + 2^(n-1), 4 KiB at least) that holds the whole input, as
// the xz program fits its dictionary to a file. No match reaches further back than the
// input's start anyway: a fitted stream decodes with any decoder, and differs from the
// preset's only in its header's dictionary size and where the smaller match-finder
// tables find other matches.
uint32_t xz_fitted_dict(uint32_t preset_dict, uint64_t input_bytes);

// Starts z as the xz stream encoder every xz payload is written with: CRC-64 check,
// one LZMA2 filter with the options of preset and the dictionary fitted to
// input_bytes. LZMA_OPTIONS_ERROR for a preset liblzma refuses.
lzma_ret xz_fitted_encoder(lzma_stream* z, uint32_t preset, uint64_t input_bytes);

// The memory that encoder maps (its window and match-finder tables, fitted to
// input_bytes); 0 for a preset liblzma refuses.
uint64_t xz_encoder_memory(uint32_t preset, uint64_t input_bytes);

// Compresses data into one .xz stream, byte-identical to Python's
// lzma.compress(data, filters=[{"id": FILTER_LZMA2, "preset": preset, "dict_size":
// xz_fitted_dict(...)}]): CRC-64 check, one LZMA2 filter with the dictionary fitted
// to data (xz_fitted_encoder), the streaming encoder (whose block header carries no
// sizes); for inputs at least the preset's dictionary in size, lzma.compress(data,
// preset=preset) itself. preset may hold the extreme flag.
// Throws LzmaError("Invalid or unsupported options") for a preset liblzma refuses,
// std::bad_alloc when liblzma runs out of memory. The input is fed to the encoder in
// pieces of 64 KiB (the bytes do not depend on it); before each further piece a
// raised cancel flag ends the call with Cancelled, and a stop (check_interrupt(),
// interrupt.h) is looked for. From 1 MiB of input on (the match
// finder touches nearly all of its tables then), and from 64 KiB on while the process
// runs two other threads or more, the encoder's tables are written whole when they are
// made, so that no page of them is first mapped as the kernel's zero page and replaced
// on its first write at the cost of a TLB shootdown on every core that runs one of the
// process's threads.
std::string xz_compress(std::string_view data, uint32_t preset, const std::atomic<bool>* cancel = nullptr);

// xz_compress(data, preset, cancel), given up (nullopt) as soon as the output has
// grown past limit bytes before the stream is complete. limit is read after every
// 64 KiB of input, so another thread may lower it while the call runs. A stream made
// to its end is xz_compress's, byte for byte.
std::optional<std::string> xz_compress_within(std::string_view data, uint32_t preset,
                                              const std::atomic<uint64_t>& limit,
                                              const std::atomic<bool>* cancel = nullptr);

// An xz encoder for many calls in a row on one thread (the streams of one pack):
// every compress() starts a new stream, which liblzma initialises afresh, so the bytes
// are exactly xz_compress's; but for inputs of kKeptFrom bytes or more the match
// finder's tables of the previous call are kept and cleared when the preset is the
// same, instead of being mapped and faulted in anew (a preset-9 encoder maps about
// 670 MB, and its first touches dominate the time of a stream of some kilobytes and,
// beside other threads, cost every core a TLB shootdown). Smaller inputs, which touch
// few pages, get an encoder of their own. The kept tables are made as xz_compress
// makes its own, for the first input at or above kKeptFrom. The tables are held until
// the encoder is destroyed. Not thread-safe: one per thread.
class XzEncoder {
 public:
  XzEncoder();
  ~XzEncoder();
  XzEncoder(const XzEncoder&) = delete;
  XzEncoder& operator=(const XzEncoder&) = delete;

  static constexpr size_t kKeptFrom = 4096;

  // xz_compress(data, preset, cancel), with the same bytes and errors.
  std::string compress(std::string_view data, uint32_t preset, const std::atomic<bool>* cancel = nullptr);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

// True when liblzma takes preset: exactly the presets xz_compress does not refuse.
bool xz_preset_supported(uint32_t preset);

// The data ends before the end-of-stream marker (cut short, or empty).
struct XzTruncatedError : LzmaError {
  using LzmaError::LzmaError;
};

struct XzDecodeLimits {
  // liblzma decoder memory limit; exceeding it is LzmaError("Memory usage limit exceeded").
  uint64_t memlimit = UINT64_MAX;
  // Largest output accepted; one byte more throws OutputLimitError.
  size_t max_output = SIZE_MAX;
  // Decode the first stream only; whatever follows it is ignored.
  bool single_stream = false;
};

// Decompresses like Python's lzma.decompress(data): .xz or LZMA-alone, streams
// decoded one after another; bytes after the first stream that fail to decode are
// ignored. Errors are LzmaError with the interpreter's texts: "Compressed data ended
// before the end-of-stream marker was reached" (truncated or empty input), "Corrupt
// input data", "Input format not supported by decoder", ...; std::bad_alloc when
// liblzma runs out of memory; a stream cut short throws XzTruncatedError. The output
// grows step by step, never from a size read from the data.
std::string xz_decompress(std::string_view data, const XzDecodeLimits& limits = {});

// The first bytes, at most n, that the first stream of data decodes to: fewer when the
// stream or data ends sooner (a cut stream is no error here). Decodes with memlimit
// and never produces more than n bytes. Throws LzmaError for data that is no .xz or
// LZMA-alone stream or is damaged within what is decoded.
std::string xz_decompress_head(std::string_view data, size_t n, uint64_t memlimit);

// Bytes of an .xz stream header: enough for xz_stream_has_check.
inline constexpr size_t XZ_HEADER_LEN = 12;

// Whether data begins with a valid .xz stream header that names an integrity check
// (CRC-32, CRC-64 or SHA-256), which decoding verifies. False for a header naming
// none, for the older LZMA-alone format and for anything else. Reads at most the first
// XZ_HEADER_LEN bytes.
bool xz_stream_has_check(std::string_view data);

}  // namespace qz7

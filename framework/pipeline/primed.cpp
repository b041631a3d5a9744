/*
 * Compresses data with raw LZMA2 behind a small header, using the tail of a history as the preset
 * dictionary, and decodes such a payload against the same history. The sizing in fitted_options
 * serves both the compressor and the memory estimate, so the two agree on the dictionary. The
 * encoder writes the history length and dictionary size it settled on; the decoder rebuilds its
 * filter from those two numbers, then checks a CRC of the output. Calls share no state, and each
 * owns its liblzma stream through Coder.
 */
#include "primed.h"

#include <lzma.h>

#include <algorithm>
#include <new>

#include "framework/container/format.h"
#include "framework/support/errors.h"
#include "framework/support/interrupt.h"
#include "framework/support/progress.h"
#include "framework/support/varint.h"

namespace qz7::pipeline {

namespace {

namespace c = qz7::container;

// Input handed to the encoder per call: a stop is looked for between steps, so that one
// is answered within a step's compression at any preset (the bytes do not depend on it).
constexpr size_t STEP = size_t{64} << 10;

// Releases the liblzma stream on every way out, throws included; the initial value lets lzma_end
// run even when the coder never started.
struct Coder {
  lzma_stream s = LZMA_STREAM_INIT;
  ~Coder() { lzma_end(&s); }
};

// The preset's LZMA2 options with the dictionary fitted to what it will hold, and to
// no more than dict_cap.
lzma_options_lzma fitted_options(uint32_t preset, uint64_t history, uint64_t data, uint64_t dict_cap) {
  lzma_options_lzma opt{};
  if (lzma_lzma_preset(&opt, preset)) throw LzmaError("Invalid or unsupported options");
  // With 1 MiB of history, 2 MiB of data, a preset dictionary of 8 MiB and no lower cap the result
  // is 3 MiB; 100 bytes in all are raised to 4 KiB.
  const uint64_t held = std::min(history + data, dict_cap);
  opt.dict_size = static_cast<uint32_t>(std::clamp<uint64_t>(held, LZMA_DICT_SIZE_MIN, opt.dict_size));
  return opt;
}

void put_u32le(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

[[noreturn]] void lzma_failed(lzma_ret r) {
  if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (r == LZMA_OPTIONS_ERROR) throw LzmaError("Invalid or unsupported options");
  throw LzmaError("Internal error");
}

}  // namespace

uint64_t primed_window(uint32_t preset) {
  lzma_options_lzma opt{};
  if (lzma_lzma_preset(&opt, preset)) return 0;
  return opt.dict_size;
}

uint64_t primed_encoder_memory(uint32_t preset, uint64_t history, uint64_t data, uint64_t dict_cap) {
  lzma_options_lzma opt{};
  if (lzma_lzma_preset(&opt, preset)) return 0;
  // History is cut to the preset's dictionary first, as primed_compress does, so the estimate
  // describes the encoder that will run.
  opt = fitted_options(preset, std::min<uint64_t>(history, opt.dict_size), data, dict_cap);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  const uint64_t m = lzma_raw_encoder_memusage(filters);
  return m == UINT64_MAX ? 0 : m;
}

std::string primed_compress(std::string_view history, std::string_view data, uint32_t preset,
                            const std::atomic<bool>* cancel, uint64_t dict_cap) {
  const uint64_t window = primed_window(preset);
  if (window == 0) throw LzmaError("Invalid or unsupported options");
  if (history.size() > window) history = history.substr(history.size() - window);
  lzma_options_lzma opt = fitted_options(preset, history.size(), data.size(), dict_cap);
  // A second cut, since dict_cap can leave the dictionary below the window: 10 MiB of history
  // becomes 8 MiB under an 8 MiB preset, then 1 MiB under a 1 MiB cap. The length after this cut
  // goes into the header.
  if (history.size() > opt.dict_size) history = history.substr(history.size() - opt.dict_size);
  opt.preset_dict = reinterpret_cast<const uint8_t*>(history.data());
  opt.preset_dict_size = static_cast<uint32_t>(history.size());
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

  std::string out;
  put_varint(out, static_cast<uint64_t>(history.size()));
  put_varint(out, static_cast<uint64_t>(opt.dict_size));
  put_u32le(out, lzma_crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0));
  const size_t head = out.size();

  Coder coder;
  lzma_ret r = lzma_raw_encoder(&coder.s, filters);
  if (r != LZMA_OK) lzma_failed(r);
  out.resize(head + std::max<size_t>(data.size() / 4, 4096));
  coder.s.next_out = reinterpret_cast<uint8_t*>(out.data() + head);
  coder.s.avail_out = out.size() - head;
  size_t fed = 0, handed = 0;
  while (true) {
    // For 150000 bytes the steps are 65536, 65536 and 18928; each is reported when the next
    // begins, the last after the loop.
    if (coder.s.avail_in == 0 && fed < data.size()) {
      progress::advance(handed);  // the step before is taken in whole
      if (cancel && cancel->load(std::memory_order_relaxed)) throw Cancelled();
      check_interrupt();
      const size_t n = std::min(STEP, data.size() - fed);
      handed = n;
      coder.s.next_in = reinterpret_cast<const uint8_t*>(data.data() + fed);
      coder.s.avail_in = n;
      fed += n;
    }
    // LZMA_FINISH must be repeated until the stream ends, which holds because fed never shrinks.
    // Empty data skips the feeding and goes straight to it.
    const lzma_action action = fed == data.size() ? LZMA_FINISH : LZMA_RUN;
    r = lzma_code(&coder.s, action);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) lzma_failed(r);
    if (coder.s.avail_out == 0) {
      const size_t used = out.size();
      out.resize(used + std::max<size_t>(used / 2, 4096));
      coder.s.next_out = reinterpret_cast<uint8_t*>(out.data() + used);
      coder.s.avail_out = out.size() - used;
    }
  }
  progress::advance(handed);
  out.resize(out.size() - coder.s.avail_out);
  return out;
}

std::string primed_decompress(std::string_view history, std::string_view payload, uint64_t ceiling,
                              uint64_t expected) {
  size_t pos = 0;
  const uint64_t h = read_varint(payload, pos);
  const uint64_t dict = read_varint(payload, pos);
  if (h > history.size()) throw c::ContainerError("primed frame without its reference");
  if (payload.size() - pos < 4) throw c::ContainerError("corrupt backend stream (EOFError)");
  uint32_t crc = 0;
  for (int i = 0; i < 4; ++i) crc |= static_cast<uint32_t>(static_cast<uint8_t>(payload[pos + i])) << (8 * i);
  pos += 4;
  // The upper bound is 1.5 GiB; with h no larger than dict, both fit the 32-bit fields set below.
  if (dict < LZMA_DICT_SIZE_MIN || dict > (uint64_t{1} << 30) + (uint64_t{1} << 29) || h > dict)
    throw c::ContainerError("corrupt backend stream (LZMAError)");
  history = history.substr(history.size() - h);
  lzma_options_lzma opt{};
  // The preset only fills the remaining fields: LZMA2 data carries its own literal and position
  // settings.
  lzma_lzma_preset(&opt, 0);
  opt.dict_size = static_cast<uint32_t>(dict);
  opt.preset_dict = reinterpret_cast<const uint8_t*>(history.data());
  opt.preset_dict_size = static_cast<uint32_t>(history.size());
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_raw_decoder_memusage(filters) > c::XZ_MEMLIMIT) throw c::ContainerError("corrupt backend stream (LZMAError)");

  Coder coder;
  lzma_ret r = lzma_raw_decoder(&coder.s, filters);
  if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (r != LZMA_OK) throw c::ContainerError("corrupt backend stream (LZMAError)");
  const std::string_view data = payload.substr(pos);
  coder.s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  coder.s.avail_in = data.size();
  std::string out;
  const size_t limit = ceiling >= SIZE_MAX ? SIZE_MAX - 1 : static_cast<size_t>(ceiling);
  while (true) {
    if (coder.s.avail_out == 0) {
      const size_t used = out.size() - coder.s.avail_out;
      if (used > limit) throw c::ContainerError("xz output exceeds decode ceiling");
      // Room for what the caller expects, else about four times the payload, then twice
      // what is out: room is zeroed, so a guess far past the output costs its size.
      const size_t guess = used == 0 && expected ? static_cast<size_t>(std::min<uint64_t>(expected, SIZE_MAX - 1)) + 1
                                                 : std::max<size_t>(used, std::max<size_t>(4 * data.size(), 65536));
      // One byte past the limit is allowed, so output of exactly the limit can reach the end
      // marker while a longer one shows itself. For an expected size of 1000 the first room is
      // 1001 bytes when the ceiling permits.
      out.resize(std::min(limit + 1, used + guess));
      if (out.size() == used) throw c::ContainerError("xz output exceeds decode ceiling");
      coder.s.next_out = reinterpret_cast<uint8_t*>(out.data() + used);
      coder.s.avail_out = out.size() - used;
    }
    r = lzma_code(&coder.s, LZMA_FINISH);
    if (r == LZMA_STREAM_END) break;
    if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
    // All input was handed over at once and there is output room, so no progress means the payload
    // ended early.
    if (r == LZMA_BUF_ERROR) throw c::ContainerError("corrupt backend stream (EOFError)");
    if (r != LZMA_OK) throw c::ContainerError("corrupt backend stream (LZMAError)");
  }
  out.resize(out.size() - coder.s.avail_out);
  if (out.size() > limit) throw c::ContainerError("xz output exceeds decode ceiling");
  // A different history of sufficient length can decode without a coder error; this comparison is
  // what notices the wrong bytes.
  if (lzma_crc32(reinterpret_cast<const uint8_t*>(out.data()), out.size(), 0) != crc)
    throw c::ContainerError("primed payload fails its check");
  return out;
}

}  // namespace qz7::pipeline

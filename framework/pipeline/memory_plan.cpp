#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateCCtxSize_usingCParams
#include "framework/pipeline/memory_plan.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>

#include "framework/container/backend.h"
#include "framework/container/format.h"
#include "framework/pipeline/primed.h"
#include "framework/support/file_io.h"
#include "framework/support/memory.h"
#include "framework/support/memory_budget.h"
#include "framework/support/xz.h"

namespace qz7::pipeline {

namespace c = qz7::container;

namespace {

// The in-memory compress holds the input, the stream set, the packed directory, the
// decoded copy, the RAW payload and the container at once: about this many times the
// input at its peak (9 to 12 times on generated logs and tables), besides its encoder.
constexpr uint64_t IN_MEMORY_PER_BYTE = 12;
// Besides, what a codec holds for each cell (a field of a table, a value of a record, a
// line) beyond one cell in CELL_SPAN bytes, which the figure per byte covers: a table
// of one-digit columns holds about 38 times its size in memory, one of ordinary columns
// (a cell in about 8 bytes) about 23 times, both with their encoder (measured).
constexpr uint64_t CELL_COST = 48;
constexpr uint64_t CELL_SPAN = 8;
// One chunk of the framed encode: the chunk, its text lines, its stream set, the
// packed directory and the decoded copy, per byte and per line (each line is a text
// object of its own while the codec encodes it).
// (about 2.6 times a chunk of a generated log, measured: the figures leave room for
// codecs that hold more).
constexpr uint64_t CHUNK_PER_BYTE = 5;
// The head of an input its shape is read from.
constexpr size_t SHAPE_HEAD = size_t{1} << 20;
constexpr uint64_t CHUNK_PER_LINE = 64;
// What the bounded paths hold besides their encoder, the gate's decoder and the
// chunks: the read and write buffers, the allocator's slack.
constexpr uint64_t BOUNDED_MARGIN = uint64_t{16} << 20;
// The least room the framed encode's chunks are given.
constexpr uint64_t LEAST_CHUNK_ROOM = uint64_t{8} << 20;
// The framed encode's default chunk, in lines.
constexpr uint64_t DEFAULT_CHUNK_LINES = 500000;

// The primed frames: up to PRIMED_JOBS chunks go side by side (as many as the cores
// of a large machine keep busy), fewer when the chunks would then be smaller than
// PRIMED_LEAST_CHUNK (an eighth of the input, for an input smaller than eight of them).
constexpr unsigned PRIMED_JOBS = 8;
constexpr uint64_t PRIMED_LEAST_CHUNK = uint64_t{4} << 20;

// The queryable encode: the xz preset and zstd level of the codecs' blocks (their own
// settings); the bytes of cells a row group may hold (the most that leaves room for one
// encode thread, within these bounds: a group of the default rows of lines up to 512
// bytes fits the most); the lines kept whole and the row modes, at most this share of
// the room. Besides the codec's groups and coders the work holds what the other bounded
// paths hold (bounded_margin: read and write buffers, the allocator's slack) and the
// gate's piece, a row group decoded (measured: about 17 MiB in all beyond the program
// at rest, at the least group on one thread, for tables of short, one-digit and
// 3,000-byte cells and for NDJSON records).
constexpr int64_t BLOCK_XZ_PRESET = 6;
constexpr int BLOCK_ZSTD_LEVEL = 19;
constexpr uint64_t LEAST_GROUP = uint64_t{256} << 10;
constexpr uint64_t MOST_GROUP = uint64_t{8} << 20;
constexpr uint64_t SIDE_SHARE = 8;
// What an estimate of the queryable encode of a given input counts for its lines kept
// whole: this share of the input.
constexpr uint64_t KEPT_WHOLE_SHARE = 4;

// The trials of the automatic selection: their xz preset, what they hold per byte of
// the slice besides its cells and their encoder (the slice, the candidates' stream
// sets, the input bytes each encode hands back: 2.5 to 3 times the slice, measured on
// tables, logs and NDJSON), the least slice they are given, and the rows of a row
// group of the queryable candidate, whose columns its encode threads compress.
constexpr int64_t TRIAL_PRESET = 6;
constexpr uint64_t TRIAL_PER_BYTE = 3;
constexpr uint64_t LEAST_TRIAL_SLICE = uint64_t{64} << 10;
constexpr uint64_t TRIAL_GROUP_ROWS = 16384;

// The largest n in [lo, hi] for which fits(n) holds, lo when none does. REQUIRES: fits
// holds up to some n and not past it.
template <class Fits>
uint64_t largest_fitting(uint64_t lo, uint64_t hi, Fits fits) {
  if (fits(hi)) return hi;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) { return b && a > UINT64_MAX / b ? UINT64_MAX : a * b; }
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What a codec holds for the cells of bytes of input of this shape beyond what the
// figure per byte covers.
uint64_t cells_cost(uint64_t bytes, const Shape& shape) {
  const uint64_t lines = bytes / shape.mean_line + 1;
  const uint64_t cells = saturating_mul(lines, shape.cells_per_line), covered = bytes / CELL_SPAN;
  return cells > covered ? saturating_mul(cells - covered, CELL_COST) : 0;
}

bool is_xz(int64_t backend) { return backend != c::B_STORED && backend != c::B_ZSTD; }

// The shape of primed frames: the chunks compressed side by side and their lines, fixed
// by the budget alone (not by the threads), so that an input and a budget give the same
// bytes however many threads run. Each chunk in flight holds itself (CHUNK_PER_BYTE,
// CHUNK_PER_LINE), one primed encoder over its own bytes and the chunk before, and both
// forms' output; the chunk before is held, with its stream set, as the history of the
// next. The one chunk in flight given both forms compresses them side by side when the
// plan holds a second encoder (raw_beside), else one after the other, which holds up
// the chunks behind it.
struct PrimedShape {
  uint64_t lines;
  unsigned in_flight;
  bool fits;  // even one line a chunk may not fit a small room
  bool raw_beside;
  uint64_t chunk_memory;
};

class PrimedSizing {
 public:
  PrimedSizing(const Shape& shape, uint32_t preset, bool raw_beside)
      : mean_line_(std::max<uint64_t>(1, shape.mean_line)),
        // What a line holds beside its bytes: its text object and, in a table, its cells.
        per_line_(saturating_add(CHUNK_PER_LINE, cells_cost(shape.mean_line, shape))),
        preset_(preset),
        raw_beside_(raw_beside) {}

  uint64_t per_chunk(uint64_t lines) const {
    const uint64_t bytes = saturating_mul(lines, mean_line_);
    const uint64_t held = saturating_mul(bytes, CHUNK_PER_BYTE) + saturating_mul(lines, per_line_);
    return held + primed_encoder_memory(preset_, bytes, bytes) + 2 * bytes;
  }
  uint64_t need(uint64_t lines, unsigned jobs) const {
    const uint64_t bytes = saturating_mul(lines, mean_line_);
    const uint64_t coder = primed_encoder_memory(preset_, bytes, bytes);
    return saturating_add(saturating_mul(per_chunk(lines), jobs) + saturating_mul(bytes, 2), raw_beside_ ? coder : 0);
  }
  // The most lines a chunk (at least 1) with which jobs chunks fit room.
  uint64_t lines_for(unsigned jobs, uint64_t room) const {
    return largest_fitting(1, DEFAULT_CHUNK_LINES, [&](uint64_t lines) { return need(lines, jobs) <= room; });
  }
  uint64_t mean_line() const { return mean_line_; }

 private:
  uint64_t mean_line_, per_line_;
  uint32_t preset_;
  bool raw_beside_;
};

PrimedShape primed_shape(uint64_t room, const Shape& input_shape, uint32_t preset, uint64_t input, bool raw_beside) {
  const PrimedSizing sizing(input_shape, preset, raw_beside);
  // An input of a few chunks' size goes side by side in smaller chunks.
  const uint64_t least = std::clamp<uint64_t>(input / 8, PRIMED_LEAST_CHUNK / 16, PRIMED_LEAST_CHUNK);
  unsigned jobs = PRIMED_JOBS;
  while (jobs > 1 && saturating_mul(sizing.lines_for(jobs, room), sizing.mean_line()) < least) --jobs;
  const uint64_t lines = sizing.lines_for(jobs, room);
  return {lines, jobs, sizing.need(lines, jobs) <= room, raw_beside, sizing.per_chunk(lines)};
}

// The primed encoders' largest dictionary: what the plan counted on, a chunk of lines
// and the one before it at the mean line's length.
uint64_t primed_dict_cap(uint64_t lines, const Shape& shape) {
  return std::max<uint64_t>(saturating_mul(saturating_mul(lines, std::max<uint64_t>(1, shape.mean_line)), 2),
                            uint64_t{1} << 20);
}

// The lines per chunk that keep the chunks held at once (two while the next one is
// encoded beside the one written) within room. Two are counted however many threads
// run, so that the threads never change the chunks.
uint64_t chunk_lines_within(uint64_t room, const Shape& shape) {
  const uint64_t held = 2;
  const uint64_t per_line = saturating_add(saturating_mul(shape.mean_line, CHUNK_PER_BYTE) + CHUNK_PER_LINE,
                                           cells_cost(shape.mean_line, shape));
  return std::clamp<uint64_t>(room / held / std::max<uint64_t>(1, per_line), 1, DEFAULT_CHUNK_LINES);
}

// The plain frames hold two chunks at once (the next read and encoded beside the one
// written). Two are counted even when the input is one chunk: the encode of a table's
// chunk alone holds about that much (nine times its bytes, quote-aware, measured).
constexpr uint64_t PLAIN_HELD = 2;

// A chunk of plain frames of lines lines of an input of size bytes of this shape: its
// lines and bytes (the input's when it is one chunk).
struct PlainChunk {
  uint64_t lines, bytes;
};

PlainChunk plain_chunk(uint64_t lines, const Shape& shape, uint64_t size) {
  const uint64_t mean = std::max<uint64_t>(1, shape.mean_line);
  const uint64_t in_chunk = std::clamp<uint64_t>(lines, 1, size / mean + 1);
  return {in_chunk, std::min(size, saturating_mul(in_chunk, mean))};
}

// What the queryable encode holds with row groups of group bytes, blocks of at most
// block bytes and up to side_limit bytes of lines kept whole and row modes: fixed, and
// for each encode thread. Each encode thread keeps an xz and a zstd encoder fitted to
// the block it is given (a column of a row group); the groups in flight are about the
// threads plus three, each with its cells and its two compressed candidates.
struct QueryableHold {
  uint64_t fixed, per_thread;
};
QueryableHold queryable_hold(uint64_t group, uint64_t block, uint64_t side_limit) {
  const uint64_t coders = c::encoder_memory(c::B_XZ, BLOCK_XZ_PRESET, block) +
                          ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(BLOCK_ZSTD_LEVEL, block, 0));
  return {BOUNDED_MARGIN + group + side_limit + 3 * 3 * group, coders + 3 * group};
}

}  // namespace

uint64_t process_base() { return PROGRAM_RESERVE; }
uint64_t bounded_margin() { return BOUNDED_MARGIN; }
uint64_t least_chunk_room() { return LEAST_CHUNK_ROOM; }

uint64_t bounded_room() {
  const uint64_t budget = memory_budget();
  return std::min(budget > PROGRAM_RESERVE ? budget - PROGRAM_RESERVE : 0, hard_headroom());
}

Shape shape_of(const std::string& path) { return shape_of_head(read_file_prefix(path, SHAPE_HEAD)); }

Shape shape_of_head(std::string_view head) {
  head = head.substr(0, std::min(head.size(), SHAPE_HEAD));
  const uint64_t lines = std::max<uint64_t>(1, static_cast<uint64_t>(std::count(head.begin(), head.end(), '\n')));
  uint64_t separators = 0;
  for (char sep : {',', '\t', ';', '|'})
    separators = std::max<uint64_t>(separators, static_cast<uint64_t>(std::count(head.begin(), head.end(), sep)));
  Shape shape;
  shape.mean_line = std::max<uint64_t>(1, head.size() / lines);
  shape.cells_per_line = 1 + separators / lines;
  return shape;
}

uint64_t in_memory_need(uint64_t size, const Shape& shape, int64_t backend, int64_t preset) {
  return saturating_add(saturating_add(saturating_mul(size, IN_MEMORY_PER_BYTE), cells_cost(size, shape)),
                        c::encoder_memory(backend, preset, size));
}

bool fits_in_memory(const std::string& path, uint64_t size, int64_t backend, int64_t preset) {
  // The least the work needs, from its size alone, settles most inputs without a read.
  if (saturating_add(saturating_mul(size, IN_MEMORY_PER_BYTE), c::encoder_memory(backend, preset, size)) >
      bounded_room())
    return false;
  Shape shape;
  try {
    shape = shape_of(path);
  } catch (const std::exception&) {
    return true;  // the encode meets the same file and reports it
  }
  return in_memory_need(size, shape, backend, preset) <= bounded_room();
}

uint64_t bounded_need(std::string_view domain, uint64_t size, const Shape& shape, int64_t backend, int64_t preset) {
  const uint64_t room = bounded_room();
  if (domain == "qcolumnar" || domain == "qjson") {
    const std::optional<QueryableRoom> fit = queryable_room(room, 1);
    if (!fit) return room;
    // An input smaller than a row group is one group. A column's block is about its
    // share of the group's cells: twice the mean column's share is counted, for columns
    // wider than others. The row modes take a byte a line, and the lines kept whole
    // (those far longer than the table's ordinary rows, which its head cannot tell) are
    // counted at KEPT_WHOLE_SHARE of the input, within the room the encode gives them.
    const uint64_t group = std::min(fit->group_bytes, size);
    const uint64_t block = std::min(group, 2 * group / std::max<uint64_t>(1, shape.cells_per_line));
    const uint64_t side = size / std::max<uint64_t>(1, shape.mean_line) + 1 + size / KEPT_WHOLE_SHARE;
    const QueryableHold hold = queryable_hold(group, block, std::min(fit->side_limit, side));
    return std::min(room, hold.fixed + hold.per_thread);
  }
  const c::Domain* d = c::domain_named(domain);
  if (!d || room <= BOUNDED_MARGIN) return room;
  if (d->streamable && backend == c::B_XZ) {
    const std::optional<FramePlan> plan = primed_plan(preset, room - BOUNDED_MARGIN, shape, size);
    if (!plan) return room;
    // One chunk in flight on the caller's thread beside the chunk before it, which
    // primes it, with no raw form compressed beside it.
    const PlainChunk chunk = plain_chunk(plan->lines, shape, size);
    return std::min(room, BOUNDED_MARGIN + PrimedSizing(shape, static_cast<uint32_t>(plan->preset), false)
                                               .need(chunk.lines, 1));
  }
  if (d->streamable) {
    const uint64_t least = BOUNDED_MARGIN + LEAST_CHUNK_ROOM;
    if (room <= least) return room;
    const std::optional<int64_t> fitted = preset_within(backend, preset, size, room - least);
    if (!fitted) return room;
    const FramePlan plan = plain_plan(backend, *fitted, room, shape, size);
    return std::min(room, plain_frames_need(backend, *fitted, plan.lines, shape, size));
  }
  // The RAW container written as the input is read: its coders at the preset that fits.
  const std::optional<int64_t> fitted = preset_within(backend, preset, size, room - BOUNDED_MARGIN);
  if (!fitted) return room;
  return std::min(room, BOUNDED_MARGIN + coder_memory(backend, *fitted, size));
}

uint64_t compress_need(const std::string& path, uint64_t size, int64_t backend, int64_t preset,
                       const std::vector<std::string_view>& domains, uint64_t trials_cap) {
  Shape shape;
  try {
    shape = shape_of(path);
  } catch (const std::exception&) {
    return 0;
  }
  const uint64_t room = bounded_room();
  const uint64_t in_memory = in_memory_need(size, shape, backend, preset);
  // A file larger than a share of the room its bounded path plans up to PRIMED_JOBS
  // chunks side by side in keeps the threads busy that it gets alone, and is long work
  // on one: it is counted at the whole room, so that it runs alone with them.
  const bool long_work = size > room / PRIMED_JOBS;
  uint64_t need = in_memory <= room || domains.empty() || long_work ? std::min(in_memory, room) : 0;
  if (in_memory > room && !long_work)
    for (std::string_view domain : domains) need = std::max(need, bounded_need(domain, size, shape, backend, preset));
  if (!trials_cap) return need;
  const uint64_t slice = std::min(size, trial_slice_within(trials_cap, shape, room));
  return std::max(need, trial_need(slice, shape));
}

uint64_t coder_memory(int64_t backend, int64_t preset, uint64_t input_bytes) {
  uint64_t decoder = 0;
  if (is_xz(backend) && preset >= 0 && preset <= UINT32_MAX) {
    lzma_options_lzma options;
    if (!lzma_lzma_preset(&options, static_cast<uint32_t>(preset))) {
      options.dict_size = xz_fitted_dict(options.dict_size, input_bytes);
      const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
      decoder = lzma_raw_decoder_memusage(filters);
      if (decoder == UINT64_MAX) decoder = 0;
    }
  }
  return c::encoder_reserve(backend, preset, input_bytes) + decoder;
}

std::optional<int64_t> preset_within(int64_t backend, int64_t preset, uint64_t input_bytes, uint64_t room) {
  // Only xz coders grow with the preset enough to matter.
  if (!is_xz(backend)) {
    if (coder_memory(backend, preset, input_bytes) <= room) return preset;
    return std::nullopt;
  }
  const int64_t flags = preset & ~static_cast<int64_t>(LZMA_PRESET_LEVEL_MASK);
  for (int64_t level = preset & LZMA_PRESET_LEVEL_MASK; level >= 0; --level) {
    const uint64_t need = coder_memory(backend, flags | level, input_bytes);
    if (need && need <= room) return flags | level;
  }
  return std::nullopt;
}

int64_t preset_reserving_within(int64_t backend, int64_t preset, uint64_t room) {
  if (!is_xz(backend) || preset < 0 || preset > UINT32_MAX) return preset;
  const int64_t flags = preset & ~static_cast<int64_t>(LZMA_PRESET_LEVEL_MASK);
  int64_t level = preset & LZMA_PRESET_LEVEL_MASK;
  while (level > 0 && c::encoder_memory(backend, flags | level) > room) --level;
  return flags | level;
}

std::optional<FramePlan> primed_plan(int64_t preset, uint64_t room, const Shape& shape, uint64_t size) {
  // The encoders are fitted to the chunks, so a lower level only helps when not even
  // chunks of a line fit. A second encoder is planned unless that leaves only one chunk
  // in flight where two would go without it.
  const int64_t flags = preset & ~static_cast<int64_t>(LZMA_PRESET_LEVEL_MASK);
  for (int64_t level = preset & LZMA_PRESET_LEVEL_MASK; level >= 0; --level) {
    const uint32_t at = static_cast<uint32_t>(flags | level);
    PrimedShape chunks = primed_shape(room, shape, at, size, true);
    if (!chunks.fits || chunks.in_flight < 2) {
      const PrimedShape one_after_other = primed_shape(room, shape, at, size, false);
      if (one_after_other.fits && (!chunks.fits || one_after_other.in_flight > chunks.in_flight))
        chunks = one_after_other;
    }
    if (!chunks.fits) continue;
    FramePlan plan;
    plan.preset = flags | level;
    plan.lines = chunks.lines;
    plan.primed = true;
    plan.in_flight = chunks.in_flight;
    plan.raw_beside = chunks.raw_beside;
    plan.dict_cap = primed_dict_cap(chunks.lines, shape);
    plan.chunk_memory = chunks.chunk_memory;
    // A chunk up to twice the largest dictionary is compressed whole; a longer line is
    // cut into pieces of that size.
    plan.chunk_bytes_cap = 2 * plan.dict_cap + 1;
    return plan;
  }
  return std::nullopt;
}

FramePlan plain_plan(int64_t backend, int64_t preset, uint64_t room, const Shape& shape, uint64_t size) {
  const uint64_t coders = coder_memory(backend, preset, size);
  const uint64_t chunks_room = room > BOUNDED_MARGIN + coders ? room - BOUNDED_MARGIN - coders : 0;
  FramePlan plan;
  plan.preset = preset;
  plan.lines = chunk_lines_within(chunks_room, shape);
  plan.chunk_memory = chunks_room / 2;
  // As for primed frames: chunks up to four times the plan's, longer lines cut.
  plan.chunk_bytes_cap = 2 * primed_dict_cap(plan.lines, shape) + 1;
  return plan;
}

uint64_t plain_frames_need(int64_t backend, int64_t preset, uint64_t lines, const Shape& shape, uint64_t size) {
  const PlainChunk chunk = plain_chunk(lines, shape, size);
  const uint64_t per_line = saturating_add(CHUNK_PER_LINE, cells_cost(shape.mean_line, shape));
  const uint64_t held =
      saturating_add(saturating_mul(chunk.bytes, CHUNK_PER_BYTE), saturating_mul(chunk.lines, per_line));
  return saturating_add(saturating_add(BOUNDED_MARGIN, saturating_mul(held, PLAIN_HELD)),
                        coder_memory(backend, preset, chunk.bytes));
}

uint64_t plain_frames_lines_within(int64_t backend, int64_t preset, uint64_t lines, const Shape& shape,
                                   uint64_t size, uint64_t room) {
  const auto fits = [&](uint64_t n) { return plain_frames_need(backend, preset, n, shape, size) <= room; };
  if (!fits(1)) return 0;
  return largest_fitting(1, std::max<uint64_t>(1, lines), fits);
}

uint64_t plain_frames_bytes_cap(int64_t backend, int64_t preset, uint64_t size, uint64_t room) {
  const auto fits = [&](uint64_t bytes) {
    return saturating_add(saturating_add(BOUNDED_MARGIN, coder_memory(backend, preset, bytes)),
                          saturating_mul(saturating_mul(bytes, CHUNK_PER_BYTE), PLAIN_HELD)) <= room;
  };
  if (fits(size)) return 0;
  return largest_fitting(uint64_t{1} << 20, std::max<uint64_t>(size, uint64_t{1} << 20), fits);
}

std::optional<QueryableRoom> queryable_room(uint64_t room, int64_t workers) {
  // The largest group (halved from its most, down to its least) with which one thread fits.
  for (uint64_t group = MOST_GROUP; group >= LEAST_GROUP; group /= 2) {
    QueryableRoom r;
    r.side_limit = room / SIDE_SHARE;
    r.group_bytes = group;
    // A table of one column has blocks of a whole group.
    const QueryableHold hold = queryable_hold(group, group, r.side_limit);
    if (room < hold.fixed + hold.per_thread) continue;
    const uint64_t threads = std::clamp<uint64_t>((room - hold.fixed) / hold.per_thread, 1,
                                                  static_cast<uint64_t>(std::max<int64_t>(1, workers)));
    r.workers =
        static_cast<int64_t>(fitting_now(hold.per_thread, static_cast<unsigned>(std::min<uint64_t>(threads, 64))));
    r.need = hold.fixed + hold.per_thread;
    return r;
  }
  return std::nullopt;
}

uint64_t least_queryable_room() {
  uint64_t room = BOUNDED_MARGIN;
  while (!queryable_room(room, 1)) room += uint64_t{1} << 20;  // a few hundred steps at most
  return room;
}

uint64_t trial_need(uint64_t n, const Shape& shape) {
  return saturating_add(saturating_add(saturating_mul(n, TRIAL_PER_BYTE), cells_cost(n, shape)),
                        c::encoder_memory(c::B_XZ, TRIAL_PRESET, n));
}

uint64_t trial_slice_within(uint64_t cap, const Shape& shape, uint64_t room) {
  return largest_fitting(std::min(cap, LEAST_TRIAL_SLICE), cap, [&](uint64_t n) { return trial_need(n, shape) <= room; });
}

uint64_t trial_thread_need(uint64_t n, const Shape& shape) {
  // A column of a row group: twice a mean cell's bytes a row, at most the slice.
  const uint64_t cell = std::max<uint64_t>(1, shape.mean_line / std::max<uint64_t>(1, shape.cells_per_line));
  const uint64_t block = std::clamp<uint64_t>(saturating_mul(TRIAL_GROUP_ROWS, 2 * cell), 1, std::max<uint64_t>(n, 1));
  return c::encoder_memory(c::B_XZ, BLOCK_XZ_PRESET, block) +
         ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(BLOCK_ZSTD_LEVEL, block, 0)) + 3 * block;
}

unsigned fitting_now(uint64_t each_bytes, unsigned most) {
  if (each_bytes == 0 || most <= 1) return std::max(1u, most);
  return static_cast<unsigned>(std::clamp<uint64_t>(system_headroom() / each_bytes, 1, most));
}

}  // namespace qz7::pipeline

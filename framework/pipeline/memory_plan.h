// The memory plan of compress: whether an input's in-memory encode fits the budget, and
// how the bounded paths are sized to it when it does not (the chunks of the framed
// stream container and their encoders, the RAW container's preset, the row groups of
// a queryable container).
//
// Every figure here depends only on the input, the options, the budget and the hard
// limits (memory.h: hard_budget), never on the threads or on the memory other programs
// use, so that they give the archive's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::pipeline {

// What the process holds besides the work, counted first against the budget.
uint64_t process_base();

// The room the budget leaves a compression: the budget less process_base(), or less
// when a hard limit (an address-space limit, a control group) lets the process claim
// less than that.
uint64_t bounded_room();

// What a file's first MiB says of the whole: the mean length of its lines, and the
// cells a line holds (1 + the commonest of the field separators ',', tab, ';' and '|'
// a line; 1 for text without them).
struct Shape {
  uint64_t mean_line = 1;
  uint64_t cells_per_line = 1;
};
// The shape of the file at path. File errors throw SysError.
Shape shape_of(const std::string& path);
// The shape of an input whose first bytes are head (its first MiB counted).
Shape shape_of_head(std::string_view head);

// The peak of the in-memory compress of an input of size bytes of this shape, its
// encoder included.
uint64_t in_memory_need(uint64_t size, const Shape& shape, int64_t backend, int64_t preset);

// Whether compress of the file at path, of size bytes, runs in memory: the estimate of
// its peak (from its size and the cells its first MiB shows) fits bounded_room().
bool fits_in_memory(const std::string& path, uint64_t size, int64_t backend, int64_t preset);

// What compress of an input of size bytes of this shape into domain holds at its peak
// besides the program on the bounded path that domain takes over the budget, its plan
// sized to bounded_room() as when it runs alone, on the caller's thread alone
// (threads.h: ThreadLimit of 1): the queryable codecs' row groups in flight, one chunk of
// the framed stream container with the one before it, or the RAW container's coders,
// none of them counted larger than the input; bounded_room() for a domain it does not
// know, or where not even the least plan fits.
uint64_t bounded_need(std::string_view domain, uint64_t size, const Shape& shape, int64_t backend, int64_t preset);

// What compress of the file at path, of size bytes, holds at its peak besides the
// program when it runs alone under the budget, on the caller's thread alone (threads.h:
// ThreadLimit of 1): the estimate of its in-memory encode when that fits bounded_room(),
// else what its bounded path holds on that one thread, the most of bounded_need() over
// the domains it may take, for a file of at most an eighth of bounded_room();
// bounded_room() itself, which the bounded paths size themselves to, for a larger file
// (one that keeps the threads it is granted alone busy, and whose work on one thread
// would be long) or when the domains are not known (empty). With a trials_cap other than 0, the trials of the
// automatic selection before it (a head slice of at most trials_cap bytes, sized to the
// room as they size it) count too: the larger of the two. Work run side by side within
// one budget is admitted at this. A file whose head cannot be read needs nothing here
// (its compress meets the same file and reports it).
uint64_t compress_need(const std::string& path, uint64_t size, int64_t backend, int64_t preset,
                       const std::vector<std::string_view>& domains, uint64_t trials_cap);

// The memory of the encoder at preset fitted to input_bytes and of the gate's decoder
// of its output.
uint64_t coder_memory(int64_t backend, int64_t preset, uint64_t input_bytes);

// The preset at or below preset (its level lowered, its flags kept) whose coders,
// fitted to input_bytes, fit room, or nullopt.
std::optional<int64_t> preset_within(int64_t backend, int64_t preset, uint64_t input_bytes, uint64_t room);

// The xz preset at or below preset whose whole encoder fits room (an xz encoder
// reserves all its tables, whatever it touches of them); preset itself for the other
// backends.
int64_t preset_reserving_within(int64_t backend, int64_t preset, uint64_t room);

// The frames of the framed stream container as the budget shapes them.
struct FramePlan {
  int64_t preset = 0;           // the preset the budget lets the encoders take
  uint64_t lines = 0;           // lines a chunk
  bool primed = false;          // primed frames (xz): each frame primed by the one before
  unsigned in_flight = 1;       // primed: chunks compressed side by side
  bool raw_beside = false;      // primed: a chunk given both forms compresses them side by side
  uint64_t dict_cap = 0;        // primed: the encoders' largest dictionary
  uint64_t chunk_memory = 0;    // what each chunk in flight holds
  uint64_t chunk_bytes_cap = 0; // a chunk that grows past this many bytes is cut (0: none)
  bool operator==(const FramePlan&) const = default;
};

// The primed frames (xz) of an input of size bytes of this shape at preset within
// room, or nullopt when not even chunks of a line fit.
std::optional<FramePlan> primed_plan(int64_t preset, uint64_t room, const Shape& shape, uint64_t size);

// The plain frames (zstd, stored) of an input at a preset whose coders already fit
// (preset_within): chunks of lines that keep two chunks within room less those coders.
FramePlan plain_plan(int64_t backend, int64_t preset, uint64_t room, const Shape& shape, uint64_t size);

// The plain frames of an input of size bytes of this shape cut into chunks of lines
// lines (the framed stream container as compress --stream writes it when they fit the
// budget): what they hold at their peak, two chunks (the next read and encoded beside
// the one written, or one chunk's encode), the encoder at preset and the gate's decoder
// fitted to a chunk, and bounded_margin(). Encoders run beside those only as the room
// the budget leaves grants them threads.
uint64_t plain_frames_need(int64_t backend, int64_t preset, uint64_t lines, const Shape& shape, uint64_t size);
// The most lines a chunk, at most lines, whose plain frames fit room; 0 when not even
// chunks of one line do.
uint64_t plain_frames_lines_within(int64_t backend, int64_t preset, uint64_t lines, const Shape& shape,
                                   uint64_t size, uint64_t room);
// The bytes past which a chunk of plain frames of an input of size bytes is cut within
// room (a chunk far longer than the input's first MiB says, a long line): the most with
// which two chunks, their bytes counted alone, their coders and the margin fit room, at
// least 1 MiB; 0 (none) when chunks of the whole input fit so.
uint64_t plain_frames_bytes_cap(int64_t backend, int64_t preset, uint64_t size, uint64_t room);

// What the bounded paths hold besides their encoder, the gate's decoder and the chunks.
uint64_t bounded_margin();
// The least room the plain frames' chunks are given.
uint64_t least_chunk_room();

// How the bounded encode of a queryable codec is sized to the room the budget leaves:
// the cells of a row group (rows per group lowered for long lines), the lines kept
// whole and the row modes, the encode threads; need is the least room it runs in.
struct QueryableRoom {
  uint64_t group_bytes = 0, side_limit = 0, need = 0;
  int64_t workers = 1;
};
// The sizing for room and at most workers threads, no more than the memory the system
// has available holds now (the threads never change the bytes), or nullopt when not
// one thread fits.
std::optional<QueryableRoom> queryable_room(uint64_t room, int64_t workers);
// The least room queryable_room sizes one thread in.
uint64_t least_queryable_room();

// The trials of the automatic selection (framework/select): each candidate codec
// encodes the same head slice of the input and its streams are packed with xz at
// preset 6, one candidate after another on the caller's thread, every candidate's
// result held until the choice is made.
//
// What the trials of a slice of n bytes of this shape hold on the caller's thread: the
// slice and the candidates' stream sets and copies (about three times the slice), the
// cells a codec holds beyond those, and one xz encoder at preset 6 fitted to the slice.
uint64_t trial_need(uint64_t n, const Shape& shape);
// The largest slice of at most cap bytes whose trials fit room; never below 64 KiB (or
// cap, when that is smaller), the head the detection of the input's family has read.
uint64_t trial_slice_within(uint64_t cap, const Shape& shape, uint64_t room);
// What each thread that a trial's queryable encode runs beside the caller holds for a
// slice of this shape: the encoders of its blocks (xz at preset 6 and zstd, fitted to
// a column of a row group) and the blocks it holds.
uint64_t trial_thread_need(uint64_t n, const Shape& shape);

// How many pieces of work of each_bytes each, up to most, the memory the system has
// available holds now (memory.h: system_headroom): at least 1. It decides how much
// runs at once, never the bytes.
unsigned fitting_now(uint64_t each_bytes, unsigned most);

}  // namespace qz7::pipeline

// compress of line-oriented input into the framed stream container (framed.h): the
// chunks encoded, each gated as it will be decoded, and written frame by frame, so that
// memory is bounded by the chunks in flight whatever the size of the input.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <string>

#include "framework/pipeline/host.h"
#include "framework/pipeline/memory_plan.h"
#include "framework/pipeline/stream_codec.h"
#include "framework/support/file_io.h"
#include "framework/support/progress.h"
#include "framework/support/sha256.h"

namespace qz7::pipeline {

// How one framed encode runs.
struct FramedOptions {
  std::string domain;            // the codec's domain, for the report
  uint8_t codec_id = 0;          // the header's codec id
  int64_t backend = 0, preset = 9;
  uint64_t chunk_lines = 1;      // lines a chunk, at least 1
  std::string header_lines;      // the header's varint of the lines a chunk as the caller gave them
  std::string lines_text;        // those lines with group commas, for the report
  std::string name;              // the input as the report names it
  uint64_t ceiling = UINT64_MAX; // the gate's decode ceiling
  uint64_t input_size = 0;       // the input's size for the progress meter (0: unknown)
  bool quiet = false;            // no report lines
  bool keep_refused = true;      // false: a chunk that fails its gate leaves nothing written
  std::string first_line;        // printed before the report when not empty
  // The primed frames (xz backend only, else ignored): each frame is primed by the one
  // before it, and up to plan.in_flight chunks are compressed side by side; the plan's
  // lines are not read (chunk_lines holds them).
  bool primed = false;
  FramePlan plan;
};

// What the frames held and made.
struct FrameTotals {
  Sha256Digest digest{};
  uint64_t in_bytes = 0, frames = 0, raw_frames = 0;
  bool lossless = true;
};

// Writes the framed container of source's chunks to output (an AtomicFile: in place
// only when complete); the bytes written. Every chunk is decoded by decoder as the
// decoder of the archive will and compared with the chunk. A chunk that differs: with
// keep_refused, the file is still written and its report says so, then
// ReconstructionMismatch("  !! REFUSING TO TRUST THIS OUTPUT"); without it, nothing is
// written and ReconstructionMismatch(MISMATCH_LINE). Errors of the codecs and the
// source pass through, in the order a chunk-by-chunk run meets them (a stop at once).
uint64_t compress_framed_stream(LineCodec& encoder, LineCodec& decoder, ChunkSource& source,
                                const std::string& output, const FramedOptions& options, Host& host);

// The engines beneath compress_framed_stream: the chunks of source written as frames
// to file after its header, their progress reported to part (nullptr: none).
FrameTotals write_plain_frames(LineCodec& encoder, LineCodec& decoder, ChunkSource& source, AtomicFile& file,
                               const FramedOptions& options, progress::Part* part, Host& host);
FrameTotals write_primed_frames(LineCodec& encoder, LineCodec& decoder, ChunkSource& source, AtomicFile& file,
                                const FramedOptions& options, progress::Part* part, Host& host);

// The frame engines' loop: front() reads and starts the next piece of work (a null
// pointer at the end), back() finishes the oldest in input order, with up to most
// pieces in flight. What goes wrong in a piece read ahead waits until the pieces before
// it are finished, and surfaces only when they went through: errors come in the order
// a piece-by-piece run meets them. A stop does not wait: left on an error or a stop,
// every piece still in flight is called off (its call_off()) before the first of them
// is waited for.
template <class Front, class Back>
void run_in_order(Front&& front, Back&& back, size_t most, Host& host) {
  using Job = decltype(front());
  std::deque<Job> pending;
  struct CallOff {
    std::deque<Job>& jobs;
    ~CallOff() {
      for (const Job& j : jobs) j->call_off();
    }
  } call_off{pending};
  while (true) {
    Job next;
    std::exception_ptr deferred;
    try {
      next = front();
    } catch (...) {
      deferred = std::current_exception();
      if (pending.empty() || host.is_stop(deferred)) throw;
    }
    const bool ended = !next;
    if (next) pending.push_back(std::move(next));
    while (!pending.empty() && (ended || pending.size() >= most)) {
      back(*pending.front());
      pending.pop_front();
    }
    if (deferred) std::rethrow_exception(deferred);
    if (ended) break;
  }
}

}  // namespace qz7::pipeline

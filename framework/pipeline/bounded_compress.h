// compress over inputs whose in-memory encode would not fit the memory budget
// (memory_plan.h): the framed stream container for a domain that streams, the queryable
// container written a row group at a time for the queryable codecs, else a RAW container
// written as it is read; or, when not even that fits, a refusal naming the size and the
// budget before any work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/pipeline/framed_compress.h"
#include "framework/pipeline/host.h"
#include "framework/pipeline/queryable_bounded.h"
#include "framework/pipeline/stream_codec.h"

namespace qz7::pipeline {

// One compress as the bounded paths take it.
struct BoundedRequest {
  std::string domain;
  std::string input, output;      // file paths
  std::string output_text;        // the output as given (an output over its own input is refused naming it)
  std::string name;               // the input as the reports name it (its base name)
  int64_t backend = 0, preset = 9;
  bool quiet = false;
  uint64_t ceiling = UINT64_MAX;  // the gates' decode ceiling
};

// The codecs of the request's domain, made when a path needs them.
struct BoundedCodecs {
  // The line codec that encodes (with the caller's options) and the one that decodes.
  LineCodecMaker line_encoder, line_decoder;
  // The caller's codec when it has a bounded encode (qcolumnar, qjson), else nullptr,
  // and a fresh one of the domain for the gate.
  TableCodec* table = nullptr;
  TableCodecMaker table_decoder;
};

// compress of the request's input when its in-memory encode would not fit the budget:
// the bytes written, after a line (unless quiet) that says which path and why. nullopt
// when the input fits (compress goes on in memory), is no regular file, or cannot be
// opened (the codec's encode meets it). ContainerError "not enough memory to compress
// <name> (<size>) within the <budget>: ..." when not even a piece at a time fits,
// before any work.
std::optional<uint64_t> compress_within_budget(const BoundedRequest& request, const BoundedCodecs& codecs,
                                               Host& host);

// compress of a line-oriented input (a domain that streams, the xz backend) in primed
// frames shaped to the budget, up to eight chunks side by side as the cores allow, even
// when the input would fit in memory: for a caller that waits on the work (a service's
// client), whose in-memory compress would keep one core busy with its largest stream.
// Quiet. nullopt (nothing written) when the input is no regular file, its domain does
// not stream, the backend is not xz, or not even one line a chunk fits.
std::optional<uint64_t> compress_in_primed_frames(const BoundedRequest& request, const BoundedCodecs& codecs,
                                                  Host& host);

// The frames of compress --stream of the request's input within the budget in force
// (memory_plan.h: bounded_room). asked holds the caller's frames: chunks of
// asked.chunk_lines lines in plain frames at the request's preset, its report's name
// and its header. Returned as they are, with the bytes past which a chunk is cut
// (plan.chunk_bytes_cap), when they fit (memory_plan.h: plain_frames_need), and for an
// input that is no regular file. Else, when the caller did not give the lines
// (lines_given false), the frames compress's bounded path writes for the input (primed
// for xz, at a preset whose coders fit), after a line (unless quiet) that says why.
// ContainerError "not enough memory to compress <name> (<size>) within the <budget>:
// ..." before any work when lines given do not fit (naming --chunk-lines and the most
// lines that fit), or when not even one line a chunk fits.
FramedOptions stream_frames_within_budget(const BoundedRequest& request, bool lines_given, FramedOptions asked,
                                          Host& host);

// The first bytes of a stream read once (a pipe, a FIFO) that compress --stream plans
// its frames from, read as the plan needs them.
struct StreamHead {
  int fd = -1;         // the stream, open (the caller's)
  std::string name;    // the stream as errors name it
  std::string bytes;   // read so far
  bool ended = false;  // bytes are all the stream gave
};

// Reads head's stream until head holds want bytes or the stream ends. Stops are looked
// at while it waits; read errors throw SysError naming the stream.
void read_head(StreamHead& head, uint64_t want);

// stream_frames_within_budget of a stream read once, from its head: the frames a
// regular file of the same bytes gets. The head is read as far as the plan needs it:
// to its first MiB (the shape), then on only while the plan of an input of that many
// bytes and that of the largest input differ, to at most a quarter of the room the
// budget leaves (32 MiB at most); past that, the frames of the largest input, which
// fit the budget whatever the stream's size. A refusal names the stream's size: the
// stream is read to its end, a piece at a time, to count it.
FramedOptions stream_frames_of_stream(const BoundedRequest& request, bool lines_given, FramedOptions asked,
                                      StreamHead& head, Host& host);

// The queryable container of a table or NDJSON input (compress --stream) whose gate
// would not fit in memory: its row groups written as they are read and gated a group at
// a time (the streams of the in-memory bounded encode), at the request's preset, the
// report as that encode's. nullopt when the input fits, is no regular file, or not one
// encode thread fits the room.
std::optional<uint64_t> compress_queryable_over_budget(const BoundedRequest& request, TableCodec& encoder,
                                                       const TableCodecMaker& make_decoder, Host& host);

}  // namespace qz7::pipeline

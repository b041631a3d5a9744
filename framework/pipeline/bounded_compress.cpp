#include "framework/pipeline/bounded_compress.h"

#include <lzma.h>
#include <algorithm>
#include <sys/stat.h>

#include "framework/container/format.h"
#include "framework/pipeline/framed_compress.h"
#include "framework/pipeline/memory_plan.h"
#include "framework/pipeline/raw_bounded.h"
#include "framework/support/format.h"
#include "framework/support/memory.h"
#include "framework/support/memory_budget.h"
#include "framework/support/progress.h"
#include "framework/support/stream_input.h"
#include "framework/support/threads.h"
#include "framework/support/varint.h"
#include "framework/support/xz.h"

namespace qz7::pipeline {

namespace c = qz7::container;

namespace {

// A stream's head is read a piece at a time: its first MiB (the shape), then more, up
// to MOST_HEAD, only while what was read leaves the plan of the frames open.
constexpr uint64_t SHAPE_BYTES = uint64_t{1} << 20;
constexpr uint64_t HEAD_PIECE = uint64_t{1} << 20;
constexpr uint64_t MOST_HEAD = uint64_t{32} << 20;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool is_xz(int64_t backend) { return backend != c::B_STORED && backend != c::B_ZSTD; }

bool streams(const std::string& domain) {
  const c::Domain* d = c::domain_named(domain);
  return d && d->streamable;
}

// The size of the regular file at path (links followed); nullopt for anything else or
// a path that cannot be looked up (the codec's encode meets it and reports it). Nothing
// is opened: a FIFO in its place is never waited for.
std::optional<uint64_t> regular_size(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// How the budget's reserve for the program itself reads in a report.
std::string reserve_text() { return "counting " + budget_text(process_base()) + " for the program itself"; }

// The start of the line that says which way an input goes, and why: what it would take
// ("would take about 300 MiB in memory").
std::string why_text(const BoundedRequest& r, uint64_t size, const std::string& taking,
                     const std::string& size_text = "") {
  const std::string shown = size_text.empty() ? progress::byte_size(static_cast<double>(size)) : size_text;
  return "[memory] " + r.name + " (" + shown + ") " + taking +
         ", over the " + hard_budget_text(process_base()) + " (" + reserve_text() + "): ";
}
std::string why_text(const BoundedRequest& r, uint64_t size, uint64_t in_memory) {
  return why_text(r, size, "would take about " + budget_text(in_memory) + " in memory");
}

// What lets work that does not fit run: a larger budget, or, where a hard limit (an
// address-space limit, a control group) leaves less than the budget, a larger limit.
std::string more_room_text() {
  if (hard_budget(process_base()) < memory_budget()) return "raise the limit, which leaves less than the budget";
  return std::string("set a larger one with --memory-budget or ") + MEMORY_BUDGET_VARIABLE;
}

[[noreturn]] void refuse_over_budget(const BoundedRequest& r, uint64_t size, uint64_t need) {
  throw c::ContainerError(not_enough_memory_text("compress", r.name, size, hard_budget_text(process_base()),
                                                 "even a piece at a time it needs about " + budget_text(need) + ", " +
                                                     reserve_text() + " (" + more_room_text() + ")"));
}

FramedOptions framed_options(const BoundedRequest& r, const FramePlan& plan, uint64_t size) {
  FramedOptions o;
  o.domain = r.domain;
  o.codec_id = static_cast<uint8_t>(c::domain_named(r.domain)->id);
  o.backend = r.backend;
  o.preset = plan.preset;
  o.chunk_lines = plan.lines;
  put_varint(o.header_lines, plan.lines);
  o.lines_text = group(plan.lines);
  o.name = r.name;
  o.ceiling = r.ceiling;
  o.input_size = size;
  o.quiet = r.quiet;
  o.keep_refused = false;
  o.primed = plan.primed;
  o.plan = plan;
  return o;
}

uint64_t run_framed(const BoundedRequest& r, const BoundedCodecs& codecs, const FramedOptions& o, Host& host) {
  const std::unique_ptr<LineCodec> encoder = codecs.line_encoder(), decoder = codecs.line_decoder();
  FileChunks source(r.input, o.chunk_lines, o.plan.chunk_bytes_cap);
  return compress_framed_stream(*encoder, *decoder, source, r.output, o, host);
}

// The queryable codecs write their row groups as they read: the archive stays queryable.
uint64_t run_queryable(const BoundedRequest& r, const BoundedCodecs& codecs, uint64_t size, uint64_t in_memory,
                       Host& host) {
  const uint64_t room = bounded_room();
  const std::optional<QueryableRoom> fit = queryable_room(room, static_cast<int64_t>(thread_limit()));
  if (!fit) refuse_over_budget(r, size, process_base() + least_queryable_room());
  // The other streams are packed once the encode is over: the room less what they hold.
  const std::optional<int64_t> packed = preset_within(r.backend, r.preset, size, room - fit->side_limit);
  QueryableOptions o;
  o.domain = r.domain;
  o.name = r.name;
  o.codec_id = c::domain_named(r.domain)->id;
  o.backend = r.backend;
  o.preset = packed ? *packed : 0;
  o.ceiling = r.ceiling;
  o.quiet = r.quiet;
  o.first_line = why_text(r, size, in_memory) + "the queryable container, its row groups written as they are read";
  return compress_queryable_bounded(*codecs.table, codecs.table_decoder, r.input, r.output, *fit, o, host);
}

// The frames of a domain that streams: primed (xz) with encoders fitted to the chunks,
// their preset lowered only when even small chunks would not fit; else plain, at the
// preset whose coders fit.
std::optional<FramePlan> frames_within(const BoundedRequest& r, uint64_t room, const Shape& shape, uint64_t size) {
  if (r.backend == c::B_XZ) {
    if (room <= bounded_margin()) return std::nullopt;
    return primed_plan(r.preset, room - bounded_margin(), shape, size);
  }
  const uint64_t least = bounded_margin() + least_chunk_room();
  if (room <= least) return std::nullopt;
  const std::optional<int64_t> fitted = preset_within(r.backend, r.preset, size, room - least);
  if (!fitted) return std::nullopt;
  return plain_plan(r.backend, *fitted, room, shape, size);
}

// frames_within, or the refusal naming what the least frames need.
FramePlan frames_or_refuse(const BoundedRequest& r, uint64_t room, const Shape& shape, uint64_t size) {
  const std::optional<FramePlan> plan = frames_within(r, room, shape, size);
  if (!plan)
    refuse_over_budget(r, size, process_base() + bounded_margin() + least_chunk_room() +
                                    coder_memory(r.backend, 0, size));
  return *plan;
}

std::string frames_text(const FramePlan& plan) {
  if (!plan.primed)
    return "the framed stream container, " + group(plan.lines) + " lines a chunk (compressed a piece at a time)";
  return "the framed stream container, " + group(plan.lines) + " lines a chunk, up to " +
         std::to_string(plan.in_flight) + (plan.in_flight == 1 ? " chunk" : " chunks") +
         " at a time, each primed by the one before";
}

std::string preset_text(int64_t fitted, int64_t preset) {
  if (fitted == preset) return "";
  return "xz preset " + std::to_string(fitted & LZMA_PRESET_LEVEL_MASK) + " in place of " +
         std::to_string(preset & LZMA_PRESET_LEVEL_MASK) + " (the memory it needs fits), ";
}

uint64_t run_over_budget(const BoundedRequest& r, const BoundedCodecs& codecs, uint64_t size, Host& host) {
  const uint64_t room = bounded_room();
  const Shape shape = shape_of(r.input);
  const uint64_t in_memory = saturating_add(process_base(), in_memory_need(size, shape, r.backend, r.preset));
  if (codecs.table && (r.domain == "qcolumnar" || r.domain == "qjson"))
    return run_queryable(r, codecs, size, in_memory, host);
  const bool framed = streams(r.domain);
  if (framed) {
    const FramePlan plan = frames_or_refuse(r, room, shape, size);
    const std::string why = why_text(r, size, in_memory) + preset_text(plan.preset, r.preset) + frames_text(plan);
    if (!r.quiet) host.say(why);
    return run_framed(r, codecs, framed_options(r, plan, size), host);
  }
  const std::optional<int64_t> fitted =
      room > bounded_margin() ? preset_within(r.backend, r.preset, size, room - bounded_margin()) : std::nullopt;
  if (!fitted) refuse_over_budget(r, size, process_base() + bounded_margin() + coder_memory(r.backend, 0, size));
  const char* coder = r.backend == c::B_ZSTD ? "zstd" : r.backend == c::B_STORED ? "no compressor" : "xz";
  const std::string why = why_text(r, size, in_memory) + preset_text(*fitted, r.preset) +
                          "a RAW container written as it is read (the whole input through " + coder +
                          ", without a codec)";
  if (!r.quiet) host.say(why);
  RawOptions o{r.domain, r.name, r.backend, *fitted, r.quiet, ""};
  return compress_raw_streaming(r.input, r.output, o, host);
}

// The frames of compress --stream of an input of size bytes of this shape (see
// stream_frames_within_budget), and the line that says why they are not those asked
// ("" when they are). The line names the size as size_text when that is given.
struct StreamFrames {
  FramedOptions options;
  std::string said;
};
StreamFrames stream_frames_for(const BoundedRequest& r, bool lines_given, FramedOptions asked, uint64_t size,
                               const Shape& shape, const std::string& size_text) {
  const uint64_t room = bounded_room(), lines = asked.chunk_lines;
  const uint64_t need = plain_frames_need(r.backend, r.preset, lines, shape, size);
  if (need <= room) {
    asked.plan.chunk_bytes_cap = plain_frames_bytes_cap(r.backend, r.preset, size, room);
    return {std::move(asked), ""};
  }
  const std::string chunks = "chunks of " + group(lines) + " lines";
  if (lines_given) {
    const uint64_t most = plain_frames_lines_within(r.backend, r.preset, lines, shape, size, room);
    throw c::ContainerError(not_enough_memory_text(
        "compress", r.name, size, hard_budget_text(process_base()),
        chunks + " (--chunk-lines) would take about " + budget_text(process_base() + need) + ", " + reserve_text() +
            "; " + (most ? "at most " + group(most) + " lines a chunk fit" : "not even chunks of one line fit") +
            " (leave --chunk-lines out to have the chunks sized to the budget, or " + more_room_text() + ")"));
  }
  const FramePlan plan = frames_or_refuse(r, room, shape, size);
  std::string said;
  if (!r.quiet)
    said = why_text(r, size, "in " + chunks + " would take about " + budget_text(process_base() + need), size_text) +
           preset_text(plan.preset, r.preset) + frames_text(plan);
  FramedOptions planned = framed_options(r, plan, size);
  planned.name = asked.name;
  planned.keep_refused = asked.keep_refused;
  return {std::move(planned), said};
}

// stream_frames_for, or nullopt where it refuses.
std::optional<StreamFrames> frames_or_nothing(const BoundedRequest& r, bool lines_given, const FramedOptions& asked,
                                              uint64_t size, const Shape& shape, const std::string& size_text) {
  try {
    return stream_frames_for(r, lines_given, asked, size, shape, size_text);
  } catch (const c::ContainerError&) {
    return std::nullopt;
  }
}

// Whether two framings write the same frames.
bool same_frames(const FramedOptions& a, const FramedOptions& b) {
  return a.preset == b.preset && a.chunk_lines == b.chunk_lines && a.header_lines == b.header_lines &&
         a.primed == b.primed && a.plan == b.plan;
}

// The bytes of head's stream: those read, and the rest read to its end and let go.
uint64_t count_to_end(StreamHead& head) {
  uint64_t total = head.bytes.size();
  std::string().swap(head.bytes);
  std::string piece(HEAD_PIECE, '\0');
  while (!head.ended) {
    const size_t got = read_stream(head.fd, piece.data(), piece.size(), head.name);
    total += got;
    head.ended = got == 0;
  }
  return total;
}

}  // namespace

std::optional<uint64_t> compress_within_budget(const BoundedRequest& r, const BoundedCodecs& codecs, Host& host) {
  const std::optional<uint64_t> size = regular_size(r.input);
  if (!size) return std::nullopt;
  // A preset the encoder refuses fails in the steps that use it, as it always has.
  if (is_xz(r.backend) && (r.preset < 0 || r.preset > UINT32_MAX || !xz_preset_supported(static_cast<uint32_t>(r.preset))))
    return std::nullopt;
  if (fits_in_memory(r.input, *size, r.backend, r.preset)) return std::nullopt;
  return run_over_budget(r, codecs, *size, host);
}

std::optional<uint64_t> compress_in_primed_frames(const BoundedRequest& r, const BoundedCodecs& codecs, Host& host) {
  if (r.backend != c::B_XZ || !streams(r.domain)) return std::nullopt;
  if (r.preset < 0 || r.preset > UINT32_MAX || !xz_preset_supported(static_cast<uint32_t>(r.preset)))
    return std::nullopt;
  const std::optional<uint64_t> size = regular_size(r.input);
  if (!size) return std::nullopt;
  Shape shape;
  try {
    shape = shape_of(r.input);
  } catch (const std::exception&) {
    return std::nullopt;  // compress meets the same file and reports it
  }
  const uint64_t room = bounded_room();
  if (room <= bounded_margin()) return std::nullopt;
  const std::optional<FramePlan> plan = primed_plan(r.preset, room - bounded_margin(), shape, *size);
  if (!plan) return std::nullopt;
  BoundedRequest quiet = r;
  quiet.quiet = true;
  return run_framed(quiet, codecs, framed_options(quiet, *plan, *size), host);
}

FramedOptions stream_frames_within_budget(const BoundedRequest& r, bool lines_given, FramedOptions asked,
                                          Host& host) {
  const std::optional<uint64_t> size = regular_size(r.input);
  if (!size) return asked;
  Shape shape;
  try {
    shape = shape_of(r.input);
  } catch (const std::exception&) {
    return asked;  // the chunks meet the same file and report it
  }
  StreamFrames frames = stream_frames_for(r, lines_given, std::move(asked), *size, shape, "");
  if (!frames.said.empty()) host.say(frames.said);
  return std::move(frames.options);
}

void read_head(StreamHead& head, uint64_t want) {
  while (!head.ended && head.bytes.size() < want) {
    const size_t had = head.bytes.size();
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(want - had, HEAD_PIECE));
    head.bytes.resize(had + piece);
    const size_t got = read_stream(head.fd, head.bytes.data() + had, piece, head.name);
    head.bytes.resize(had + got);
    head.ended = got == 0;
  }
}

FramedOptions stream_frames_of_stream(const BoundedRequest& r, bool lines_given, FramedOptions asked,
                                      StreamHead& head, Host& host) {
  read_head(head, SHAPE_BYTES);
  const Shape shape = shape_of_head(head.bytes);
  const uint64_t most = std::clamp<uint64_t>(bounded_room() / 4, SHAPE_BYTES, MOST_HEAD);
  for (;;) {
    const uint64_t read = head.bytes.size();
    if (head.ended) {
      StreamFrames frames = stream_frames_for(r, lines_given, std::move(asked), read, shape, "");
      if (!frames.said.empty()) host.say(frames.said);
      return std::move(frames.options);
    }
    // The plan of an input of any size from what was read on lies between these two
    // (every figure of it grows or shrinks with the size, and stays once the size is
    // past what it counts): when they agree, it is the plan of the input, wherever it ends.
    const std::string more = "at least " + progress::byte_size(static_cast<double>(read));
    const std::optional<StreamFrames> least = frames_or_nothing(r, lines_given, asked, read, shape, more);
    const std::optional<StreamFrames> largest = frames_or_nothing(r, lines_given, asked, UINT64_MAX, shape, more);
    const bool agree = least.has_value() == largest.has_value() &&
                       (!least || same_frames(least->options, largest->options));
    if (agree || read >= most) {
      // Past the most a head may hold, the frames of the largest input: within the
      // budget whatever the input's size.
      if (!largest) {
        // Refused: the refusal names the input's size, counted to its end.
        // (Chunks given that fit only a stream shorter than the most a head holds are
        // refused at its end too: its bytes are gone by then.)
        const uint64_t size = count_to_end(head);
        stream_frames_for(r, lines_given, std::move(asked), size, shape, "");
        throw c::ContainerError(not_enough_memory_text(
            "compress", r.name, size, hard_budget_text(process_base()),
            "its chunks could not be planned before " + progress::byte_size(static_cast<double>(read)) +
                " of it were read (give fewer --chunk-lines, or " + more_room_text() + ")"));
      }
      StreamFrames frames = *largest;
      if (!frames.said.empty()) host.say(frames.said);
      frames.options.input_size = 0;  // not known before the end
      return std::move(frames.options);
    }
    read_head(head, std::min<uint64_t>(most, 2 * read));
  }
}

std::optional<uint64_t> compress_queryable_over_budget(const BoundedRequest& r, TableCodec& encoder,
                                                       const TableCodecMaker& make_decoder, Host& host) {
  const std::optional<uint64_t> size = regular_size(r.input);
  if (!size || fits_in_memory(r.input, *size, r.backend, r.preset)) return std::nullopt;
  const std::optional<QueryableRoom> fit = queryable_room(bounded_room(), static_cast<int64_t>(thread_limit()));
  if (!fit) return std::nullopt;
  QueryableOptions o;
  o.domain = r.domain;
  o.name = r.name;
  o.codec_id = c::domain_named(r.domain)->id;
  o.backend = r.backend;
  o.preset = r.preset;
  o.ceiling = r.ceiling;
  o.quiet = r.quiet;
  return compress_queryable_bounded(encoder, make_decoder, r.input, r.output, *fit, o, host);
}

}  // namespace qz7::pipeline

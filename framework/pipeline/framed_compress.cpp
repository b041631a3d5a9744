#include "framework/pipeline/framed_compress.h"

#include <optional>

#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/pipeline/report.h"
#include "framework/support/format.h"
#include "framework/support/xz.h"

namespace qz7::pipeline {

namespace c = qz7::container;

namespace {

void print_report(const FramedOptions& o, const FrameTotals& t, uint64_t size, double dt, Host& host) {
  if (!o.first_line.empty()) host.say(o.first_line);
  host.say("[" + o.domain + "/stream] " + o.name);
  host.say("  original : " + count14(t.in_bytes) + " bytes   (" + std::to_string(t.frames) + " frames x " +
           o.lines_text + " lines, " + std::to_string(t.raw_frames) + " raw-fallback)");
  host.say("  QZ-7     : " + count14(size) + " bytes  (" +
           (t.in_bytes ? fixed(static_cast<double>(size) / static_cast<double>(t.in_bytes) * 100.0, 2) +
                             "% of original)"
                       : std::string("empty input)")));
  host.say(std::string("  LOSSLESS (byte-for-byte): ") + (t.lossless ? "True" : "False") + "   (" + fixed(dt, 1) +
           "s, peak memory ~ one chunk)");
}

// The chunks of a source whose size is not known before its end (a stream read as it
// comes), counted: once the end is read, part, which stands for the input's bytes, is
// sized and weighed by them (cost a byte), so that the line shows how far the work on
// them is from then on, and no share of a size nobody knew before.
class SizedAtEnd final : public ChunkSource {
 public:
  SizedAtEnd(ChunkSource& source, progress::Part* part, double cost) : source_(source), part_(part), cost_(cost) {}
  bool next(std::string& chunk) override {
    const bool more = source_.next(chunk);
    bytes_ += more ? chunk.size() : 0;
    if (!more || source_.ended()) {
      progress::set_size(part_, bytes_);
      progress::set_weight(part_, static_cast<double>(bytes_) * cost_);
    }
    return more;
  }
  bool cut() const override { return source_.cut(); }
  bool ended() const override { return source_.ended(); }

 private:
  ChunkSource& source_;
  progress::Part* part_;
  const double cost_;
  uint64_t bytes_ = 0;
};

bool primed_runs(const FramedOptions& o) {
  return o.primed && o.backend == c::B_XZ && o.preset >= 0 && o.preset <= UINT32_MAX &&
         xz_preset_supported(static_cast<uint32_t>(o.preset));
}

}  // namespace

uint64_t compress_framed_stream(LineCodec& encoder, LineCodec& decoder, ChunkSource& source,
                                const std::string& output, const FramedOptions& options, Host& host) {
  const int64_t t0 = now_ns();
  AtomicFile file(output);
  std::string header(c::MAGIC_STREAM);
  header.push_back(static_cast<char>(options.codec_id));
  header.append(options.header_lines);
  file.write(header);
  // Progress, when a meter runs: the input's bytes as the chunks go through their
  // steps. Each chunk is encoded, compressed twice (its streams and whole) and decoded.
  // An input whose size is not known yet weighs nothing, so that the line names no
  // share of it, until its end sizes it.
  const uint64_t in_size = options.input_size;
  const double chunk_cost = progress::cost::ENCODE + 2 * progress::cost::compress(options.backend, options.preset) +
                            progress::cost::DECODE;
  progress::Part* streaming =
      progress::add(progress::current(), static_cast<double>(in_size) * chunk_cost, in_size, "compressing");
  std::optional<SizedAtEnd> sized;
  if (streaming && !in_size) sized.emplace(source, streaming, chunk_cost);
  ChunkSource& chunks = sized ? static_cast<ChunkSource&>(*sized) : source;
  FrameTotals totals;
  {
    std::optional<progress::Scope> quiet;
    if (streaming) quiet.emplace(nullptr);  // each chunk's work reports to its own part
    totals = primed_runs(options) ? write_primed_frames(encoder, decoder, chunks, file, options, streaming, host)
                                  : write_plain_frames(encoder, decoder, chunks, file, options, streaming, host);
  }
  progress::finish(streaming);
  file.write(c::integrity_trailer(totals.digest));
  if (!totals.lossless && !options.keep_refused) throw ReconstructionMismatch(MISMATCH_LINE);
  commit(file, host);
  const uint64_t size = file.written();
  if (!options.quiet) print_report(options, totals, size, seconds_since(t0), host);
  if (!totals.lossless) throw ReconstructionMismatch("  !! REFUSING TO TRUST THIS OUTPUT");
  return size;
}

}  // namespace qz7::pipeline

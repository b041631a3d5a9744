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
  // Progress, when a meter runs and the input is a file: its bytes as the chunks go
  // through their steps. Each chunk is encoded, compressed twice (its streams and
  // whole) and decoded.
  const uint64_t in_size = progress::current() ? options.input_size : 0;
  const double chunk_cost = progress::cost::ENCODE + 2 * progress::cost::compress(options.backend, options.preset) +
                            progress::cost::DECODE;
  progress::Part* streaming =
      in_size ? progress::add(progress::current(), static_cast<double>(in_size) * chunk_cost, in_size, "compressing")
              : nullptr;
  FrameTotals totals;
  {
    std::optional<progress::Scope> quiet;
    if (streaming) quiet.emplace(nullptr);  // each chunk's work reports to its own part
    totals = primed_runs(options) ? write_primed_frames(encoder, decoder, source, file, options, streaming, host)
                                  : write_plain_frames(encoder, decoder, source, file, options, streaming, host);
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

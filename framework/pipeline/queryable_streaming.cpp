/*
 * Compresses a file into a queryable container, holding the packed body and the whole input in
 * memory for the gate. When the codecs carry a bounded flag, the over-budget path is tried first,
 * and a size returned from there ends the work. Otherwise the steps run in a fixed order: encode,
 * pack, gate against the input, add the digest trailer, write, report. Each step feeds its own
 * progress part.
 */
#include "framework/pipeline/queryable_streaming.h"

#include <sys/stat.h>

#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/pipeline/plain_container.h"
#include "framework/pipeline/report.h"
#include "framework/support/file_io.h"
#include "framework/support/format.h"
#include "framework/support/progress.h"
#include "framework/support/sha256.h"

namespace qz7::pipeline {

namespace c = qz7::container;

namespace {

// The progress parts of the steps (each null without a meter).
struct StreamingParts {
  progress::Part *encoding = nullptr, *packing = nullptr, *gating = nullptr;
};

// The encode compresses the row groups' blocks as it reads them.
StreamingParts add_progress_parts(const BoundedRequest& r) {
  progress::Part* here = progress::current();
  uint64_t in_size = 0;
  struct stat st{};
  // The size stays 0 without a meter, when stat fails or for anything but a regular file; the
  // three weights below are then 0 too.
  if (here && ::stat(r.input.c_str(), &st) == 0 && S_ISREG(st.st_mode)) in_size = static_cast<uint64_t>(st.st_size);
  const double in = static_cast<double>(in_size);
  const double xz_cost = progress::cost::compress(r.backend, r.preset);
  StreamingParts parts;
  parts.encoding = progress::add(here, in * (progress::cost::ENCODE + xz_cost), in_size, "compressing");
  // Created with size 0 because the total of the encoded streams is known only after the encode,
  // which sets it.
  parts.packing = progress::add(here, in * progress::cost::READ, 0, "compressing");
  parts.gating = progress::add(here, in * progress::cost::DECODE, 0, "verifying");
  return parts;
}

void print_report(const BoundedRequest& r, uint64_t in_size, uint64_t out_size, const std::string& stats,
                  int64_t t0, Host& host) {
  const double dt = seconds_since(t0);
  host.say("[" + r.domain + " stream] " + r.name);
  host.say("  original : " + count14(in_size) + " bytes");
  host.say("  QZ-7     : " + count14(out_size) + " bytes  (" + percent_of_original(out_size, in_size) +
           ")  [bounded-memory]");
  host.say("  stats    : " + stats);
  host.say("  LOSSLESS (byte-for-byte): True   (" + fixed(dt, 1) + "s)");
}

}  // namespace

uint64_t compress_queryable_streaming(const BoundedRequest& r, const StreamingCodecs& codecs, Host& host) {
  refuse_same_file(r.input, r.output, r.output_text);
  // An input whose gate would not fit in memory: the row groups written as they are read
  // and gated a group at a time (the same streams).
  if (codecs.bounded)
    if (std::optional<uint64_t> written = compress_queryable_over_budget(r, *codecs.encoder, codecs.table_decoder, host))
      return *written;
  const int64_t t0 = now_ns();
  const StreamingParts parts = add_progress_parts(r);
  EncodedInput encoded;
  {
    progress::Scope reporting(parts.encoding);
    encoded = codecs.encoder->encode_streaming(r.input, r.backend);
  }
  progress::finish(parts.encoding);
  progress::set_size(parts.packing, encoded.streams.total());
  std::string body;
  {
    progress::Scope reporting(parts.packing);
    body = pack_directory(encoded.streams.entries, r.preset, host);
  }
  progress::finish(parts.packing);
  // Taken out before the reset below, which would discard the text the report still needs.
  const std::string stats = std::move(encoded.stats_text);
  encoded = EncodedInput();  // the streams go before the input is read
  // One read serves both the gate and the trailer, so the digest covers the very bytes the gate
  // was given.
  const std::string original = read_file(r.input);
  // Nothing is tested after this call: only an exception from it keeps the container from being
  // written.
  gate_directory(codecs.decoder, body, original, r.ceiling, parts.gating);
  std::string blob = plain_container(codec_id_of(r.domain), body);
  blob.append(c::integrity_trailer(sha256(original)));
  write_container(r.output, blob, host);
  if (!r.quiet) print_report(r, file_size(r.input), blob.size(), stats, t0, host);
  // The count includes the trailer, appended to the blob before the write.
  return blob.size();
}

}  // namespace qz7::pipeline

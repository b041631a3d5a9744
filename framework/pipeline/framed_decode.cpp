#include "framework/pipeline/framed_decode.h"

#include <optional>

#include "framework/container/backend.h"
#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/pipeline/framed.h"
#include "framework/pipeline/primed.h"
#include "framework/support/progress.h"
#include "framework/support/sha256.h"
#include "framework/support/varint.h"

namespace qz7::pipeline {

namespace c = qz7::container;

namespace {

constexpr const char* kNoTrailer = "truncated stream container: no integrity trailer";

// What a primed frame is primed by: the bytes of the frame before, and its stream set
// when it was a directory frame.
struct FrameHistory {
  std::string chunk;
  StreamSet set;
  StreamRefs refs;
  bool has_set = false;
};

// The bytes of one frame.
std::string decode_frame(const Frame& frame, FrameHistory& before, StreamDecoder& codec, uint64_t ceiling) {
  std::string chunk;
  if (frame.kind == FRAME_RAW || frame.kind == FRAME_PRIMED_RAW) {
    if (frame.rest.empty()) throw c::ContainerError("truncated raw frame");
    chunk = frame.kind == FRAME_RAW
                ? c::backend_decompress(frame.rest.substr(1), static_cast<uint8_t>(frame.rest[0]), ceiling)
                : primed_decompress(before.chunk, frame.rest.substr(1), ceiling);
    before.refs.clear();
    before.set = StreamSet();
    before.has_set = false;
    return chunk;
  }
  StreamSet set = frame.kind == FRAME_PRIMED_DIRECTORY
                      ? primed_stream_set(frame.rest, before.has_set ? &before.refs : nullptr, ceiling)
                      : c::unpack(frame.rest, 0, ceiling);
  {
    const Decoded decoded = codec.decode(set);
    chunk.assign(decoded.bytes);
  }
  before.set = std::move(set);
  before.refs = refs_of(before.set);
  before.has_set = true;
  return chunk;
}

// Decodes the frames in order into how.output, written only when the digest of all
// of them matches expected. Frames is FrameReader or FileFrameReader over a container
// of size bytes.
template <class Frames>
void decode_frames(const std::string& domain, Frames& frames, const DecoderMaker& make_decoder,
                   std::string_view expected, uint64_t size, const FramedDecode& how, Host& host) {
  const std::unique_ptr<StreamDecoder> codec = make_decoder(domain);
  AtomicFile file(how.output);
  Sha256 digest;
  Frame frame;
  FrameHistory before;
  // Progress, when a meter runs: the container's bytes as the frames are decoded; the
  // work of each frame reports nothing of its own.
  progress::Part* decoding = progress::add(progress::current(), 1.0, size, "decoding");
  {
    std::optional<progress::Scope> frames_silent;
    if (decoding) frames_silent.emplace(nullptr);
    while (frames.next(frame)) {
      progress::advance(decoding, frame.rest.size());
      std::string chunk = decode_frame(frame, before, *codec, how.ceiling);
      digest.update(chunk);
      file.write(chunk);
      before.chunk.swap(chunk);
      host.check_stop();
    }
  }
  progress::finish(decoding);
  const bool match = digest_bytes(digest.digest()) == expected;
  if (!match) file.discard();  // before the report: standard error may be that very file
  if (!how.quiet) host.say("[" + domain + "/stream] decompressed -> " + how.output_text);
  if (!match)
    throw c::ContainerError(
        "INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; output discarded");
  commit(file, host);
  if (!how.quiet) host.say("  integrity: SHA-256 verified (decode == original)");
}

}  // namespace

std::string framed_domain(std::string_view head) {
  if (head.size() < 5) throw c::ContainerError("not a QZ-7 file (only " + std::to_string(head.size()) + " bytes)");
  const int id = static_cast<uint8_t>(head[4]);
  const c::Domain* domain = c::domain_of(id);
  if (!domain) throw c::ContainerError("unknown codec id " + std::to_string(id));
  return std::string(domain->name);
}

void decode_framed_core(std::string_view core, const std::optional<std::string>& expected,
                        const DecoderMaker& make_decoder, const FramedDecode& how, Host& host) {
  if (!expected) throw c::ContainerError(kNoTrailer);
  const std::string domain = framed_domain(core);
  size_t pos = 5;
  read_varint128(core, pos);  // lines per chunk: not needed to decode
  FrameReader frames(core, pos);
  decode_frames(domain, frames, make_decoder, *expected, core.size(), how, host);
}

void decode_framed_file(const InputFile& file, uint64_t core_end, const std::optional<std::string>& expected,
                        const DecoderMaker& make_decoder, const FramedDecode& how, Host& host) {
  if (!expected) throw c::ContainerError(kNoTrailer);
  std::string head;
  // Magic, codec id and the lines-per-chunk varint (at most ten bytes).
  file.read_at(0, static_cast<size_t>(std::min<uint64_t>(15, core_end)), head);
  const std::string domain = framed_domain(head);
  size_t pos = 5;
  read_varint128(head, pos);
  FileFrameReader frames(file, pos, core_end);
  decode_frames(domain, frames, make_decoder, *expected, core_end, how, host);
}

}  // namespace qz7::pipeline

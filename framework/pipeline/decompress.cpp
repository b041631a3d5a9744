#include "framework/pipeline/decompress.h"

#include <optional>

#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/container/directory_check.h"
#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/pipeline/raw_stream.h"
#include "framework/support/format.h"
#include "framework/support/progress.h"
#include "framework/support/report_text.h"
#include "framework/support/sha256.h"

namespace qz7::pipeline {

namespace c = qz7::container;

namespace {

constexpr const char* kMismatch =
    "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered output); "
    "output discarded";

// A container opened to be decoded: a framed, RAW or plain container in a regular file
// stays open (src), with its last bytes (tail); anything else is read whole (whole).
struct Opened {
  std::optional<InputFile> src;
  std::string whole, tail;
  bool framed = false;
  int plain_id = -1;
};

void open_container(const std::string& input, Opened& o) {
  o.src.emplace(input);
  std::string head;
  if (o.src->regular()) o.src->read_at(0, 5, head);
  o.framed = head.substr(0, 4) == c::MAGIC_STREAM;
  const bool plain = head.size() == 5 && head.substr(0, 4) == c::MAGIC;
  o.plain_id = plain ? static_cast<uint8_t>(head[4]) : -1;
  if (!o.framed && !plain) {
    o.whole = o.src->read_rest();
    o.src.reset();
  } else if (o.src->size() >= c::INTEG_LEN) {
    o.src->read_at(o.src->size() - c::INTEG_LEN, c::INTEG_LEN, o.tail);
  }
}

std::optional<std::string> digest_of(const c::SplitIntegrity& split) {
  return split.digest ? std::optional<std::string>(std::string(*split.digest)) : std::nullopt;
}

// The lines after a plain or RAW container's output was written (or, on a digest
// mismatch, discarded): the result line, then the integrity line or the error.
void report_decode(const std::string& result_line, bool has_digest, bool match, const DecompressRequest& r,
                   Host& host) {
  if (!r.quiet) host.say(result_line);
  if (!has_digest) {
    if (!r.quiet) host.say("  (no integrity hash in file)");
    return;
  }
  if (!match) throw c::ContainerError(kMismatch);
  if (!r.quiet) host.say("  integrity: SHA-256 verified (decode == original)");
}

// The bytes written a piece at a time, each advancing part.
void write_in_pieces(AtomicFile& file, std::string_view data, progress::Part* part) {
  constexpr size_t kPiece = size_t{4} << 20;
  for (size_t at = 0; at < data.size(); at += kPiece) {
    const std::string_view piece = data.substr(at, kPiece);
    file.write(piece);
    progress::advance(part, piece.size());
  }
}

// Decoded bytes of a plain or RAW container: written only when they match the digest,
// so a mismatch never touches an existing file (nor sends a byte down a pipe); reported
// as verifying, then writing. The result line comes first, then the integrity line or
// the error.
void finish_decode(std::string_view data, const std::optional<std::string>& expected, const std::string& result_line,
                   progress::Part* verifying, progress::Part* writing, const DecompressRequest& r, Host& host) {
  progress::set_size(verifying, expected ? data.size() : 0);
  progress::begin(verifying);
  bool match;
  {
    progress::Scope reporting(verifying);
    match = !expected || digest_bytes(sha256(data)) == *expected;
  }
  progress::finish(verifying);
  if (match) {
    progress::set_size(writing, data.size());
    progress::begin(writing);
    progress::Scope reporting(writing);
    AtomicFile file(r.output);
    write_in_pieces(file, data, writing);
    commit(file, host);
  }
  progress::finish(writing);
  report_decode(result_line, expected.has_value(), match, r, host);
}

// Nothing but the trailer can tell a stored payload cut short from a whole one.
void check_raw_head(uint64_t core_size, std::string_view head, bool has_digest) {
  if (core_size < 6) throw c::ContainerError("truncated raw container");
  if (static_cast<uint8_t>(head[5]) == c::B_STORED && !has_digest)
    throw c::ContainerError("stored payload without an integrity trailer cannot be verified");
}

// The RAW container in file decoded a piece at a time into the output, written only
// when the digest of the whole output matches.
void decompress_raw_file(const InputFile& file, uint64_t core_end, const std::optional<std::string>& digest,
                         const DecompressRequest& r, Host& host) {
  std::string head;
  if (core_end >= 6) file.read_at(0, 6, head);
  check_raw_head(core_end, head, digest.has_value());
  progress::Part* decoding = progress::add(progress::current(), 1.0, core_end, "unpacking");
  AtomicFile out(r.output);
  Sha256 sha;
  uint64_t produced = 0;
  RawDecoder decoder(static_cast<uint8_t>(head[5]), r.ceiling, [&](std::string_view piece) {
    sha.update(piece);
    out.write(piece);
    produced += piece.size();
  });
  std::string piece;
  for (uint64_t pos = 6; pos < core_end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(core_end - pos, uint64_t{1} << 20));
    if (!file.read_at(pos, n, piece)) throw c::ContainerError("container file changed while it was read");
    decoder.update(piece);
    progress::advance(decoding, n);
    pos += n;
  }
  decoder.finish();
  const bool match = !digest || digest_bytes(sha.digest()) == *digest;
  progress::finish(decoding);
  commit_if(match, out, host);
  report_decode("[raw] decompressed -> " + r.output_text + " (" + group(produced) + " bytes)", digest.has_value(),
                match, r, host);
}

// A framed or RAW container in a regular file, decoded from the file.
void decompress_from_file(const Opened& o, const DecompressRequest& r, const Decoders& decoders, Host& host) {
  const auto split = c::split_integrity(o.tail);
  const uint64_t core_end = split.digest ? o.src->size() - c::INTEG_LEN : o.src->size();
  if (core_end < 5) throw c::ContainerError("not a QZ-7 file (only " + std::to_string(core_end) + " bytes)");
  refuse_same_file(r.input, r.output, r.output_text);
  if (o.framed) {
    const FramedDecode how{r.output, r.output_text, r.ceiling, r.quiet};
    decode_framed_file(*o.src, core_end, digest_of(split), decoders.whole, how, host);
  } else {
    decompress_raw_file(*o.src, core_end, digest_of(split), r, host);
  }
}

// A plain container of codec id read whole: the directory checked before any payload
// is decoded by what it says, the streams decoded, the container let go, then the
// codec's decode.
void decompress_plain(std::string& whole, std::string_view core, int id, const std::optional<std::string>& digest,
                      const DecompressRequest& r, const Decoders& decoders, Host& host) {
  progress::Part* here = progress::current();
  progress::Part* unpacking = progress::add(here, 1.0, core.size(), "unpacking");
  progress::Part* decoding = progress::add(here, 1.0, 0, "decoding");
  progress::Part* verifying = progress::add(here, 0.5, 0, "verifying");
  progress::Part* writing = progress::add(here, 0.25, 0, "writing");
  const c::Domain* domain = c::domain_of(id);
  if (!domain) throw c::ContainerError("unknown codec id " + std::to_string(id));
  // A stored stream carries no check of its own: as for a stored RAW payload, only the
  // trailer could tell changed bytes in it, whatever the other streams carry.
  c::check_directory(core);
  if (!digest && c::stores_unchecked(core, 5))
    throw c::ContainerError("stored streams without an integrity trailer cannot be verified");
  const std::unique_ptr<StreamDecoder> codec = decoders.whole(std::string(domain->name));
  PreparedStreams streams;
  {
    progress::Scope reporting(unpacking);
    streams = codec->prepare(core, 5, r.ceiling);
  }
  std::string().swap(whole);  // the streams are decoded: the container is no longer needed
  progress::finish(unpacking);
  progress::set_size(decoding, streams.bytes);
  progress::begin(decoding);  // the codec's decode tells no bytes of its own
  Decoded decoded;
  {
    progress::Scope reporting(decoding);
    decoded = codec->decode_prepared(std::move(streams));
  }
  progress::finish(decoding);
  finish_decode(decoded.bytes, digest,
                "[" + std::string(domain->name) + "] decompressed -> " + r.output_text + " (" +
                    group(decoded.bytes.size()) + " bytes)",
                verifying, writing, r, host);
}

// A RAW container read whole.
void decompress_raw(std::string_view core, const std::optional<std::string>& digest, const DecompressRequest& r,
                    Host& host) {
  progress::Part* here = progress::current();
  progress::Part* unpacking = progress::add(here, 1.0, core.size(), "unpacking");
  progress::Part* verifying = progress::add(here, 0.5, 0, "verifying");
  progress::Part* writing = progress::add(here, 0.25, 0, "writing");
  check_raw_head(core.size(), core, digest.has_value());
  std::string data;
  {
    progress::Scope reporting(unpacking);
    data = c::backend_decompress(core.substr(6), static_cast<uint8_t>(core[5]), r.ceiling);
  }
  progress::finish(unpacking);
  finish_decode(data, digest, "[raw] decompressed -> " + r.output_text + " (" + group(data.size()) + " bytes)",
                verifying, writing, r, host);
}

// Any container read whole.
void decompress_whole(std::string whole, const DecompressRequest& r, const Decoders& decoders, Host& host) {
  const auto split = c::split_integrity(whole);
  const std::string_view core = split.core;
  if (core.size() < 5) throw c::ContainerError("not a QZ-7 file (only " + std::to_string(core.size()) + " bytes)");
  const std::string_view magic = core.substr(0, 4);
  if (magic == c::MAGIC_STREAM) {
    refuse_same_file(r.input, r.output, r.output_text);
    const FramedDecode how{r.output, r.output_text, r.ceiling, r.quiet};
    decode_framed_core(core, digest_of(split), decoders.whole, how, host);
    return;
  }
  if (magic != c::MAGIC) throw c::ContainerError("not a QZ-7 file (bad magic " + bytes_repr(magic) + ")");
  const int id = static_cast<uint8_t>(core[4]);
  if (id == c::BUNDLE_ID) {
    const uint64_t entries = decoders.extract_bundle();
    if (!r.quiet) host.say("[bundle] extracted " + group(entries) + " entries -> " + r.output_text);
    return;
  }
  refuse_same_file(r.input, r.output, r.output_text);
  if (id == c::RAW_ID) {
    decompress_raw(core, digest_of(split), r, host);
  } else {
    decompress_plain(whole, core, id, digest_of(split), r, decoders, host);
  }
}

}  // namespace

void decompress(const DecompressRequest& r, const Decoders& decoders, Host& host) {
  Opened o;
  open_container(r.input, o);
  if (o.src && o.plain_id >= 0 && o.plain_id != c::RAW_ID) {
    // A large queryable container is decoded a row group at a time; anything else whole.
    const QueryableDecode how{r.input, r.output, r.output_text, r.ceiling, r.quiet};
    if (decode_queryable_file(*o.src, o.plain_id, decoders.table, how, host)) return;
    o.whole = o.src->read_rest();
    o.src.reset();
  }
  if (o.src) {
    decompress_from_file(o, r, decoders, host);
    return;
  }
  decompress_whole(std::move(o.whole), r, decoders, host);
}

}  // namespace qz7::pipeline

/*
 * Packs stream entries into a directory body, decodes that body back to compare it with the
 * original, then frames it and writes the result through an atomic file. The functions share no
 * state: a caller carries the body from one to the next, and appends the integrity trailer between
 * plain_container and write_container.
 */
#include "framework/pipeline/plain_container.h"

#include "framework/container/directory_check.h"
#include "framework/container/format.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"

namespace qz7::pipeline {

namespace c = qz7::container;

std::string pack_directory(const std::vector<c::PackEntry>& entries, int64_t preset, Host& host) {
  return std::move(c::pack(entries, preset, [&host] { host.check_stop(); }).body);
}

void gate_directory(const GateDecoderMaker& make_decoder, std::string_view body, std::string_view original,
                    uint64_t ceiling, progress::Part* gating) {
  {
    progress::set_size(gating, body.size());
    progress::Scope reporting(gating);
    const std::unique_ptr<StreamDecoder> decoder = make_decoder();
    const Decoded decoded = decoder->decode_prepared(decoder->prepare(body, 0, ceiling));
    if (decoded.bytes != original) throw ReconstructionMismatch(MISMATCH_LINE);
  }
  progress::finish(gating);
}

int codec_id_of(const std::string& domain) {
  const c::Domain* d = c::domain_named(domain);
  if (!d) throw KeyError(domain);
  return d->id;
}

std::string plain_container(int codec_id, std::string_view body) {
  std::string out;
  out.reserve(c::MAGIC.size() + 1 + body.size() + c::DIRCHECK_LEN + c::INTEG_LEN);
  out.append(c::MAGIC);
  out.push_back(static_cast<char>(codec_id));
  out.append(body);
  // The record is computed from everything before it, so magic, codec byte and body must all be in
  // place by now.
  out.append(c::directory_record(out));
  return out;
}

void write_container(const std::string& path, std::string_view data, Host& host) {
  AtomicFile file(path);
  file.write(data);
  commit(file, host);
}

}  // namespace qz7::pipeline

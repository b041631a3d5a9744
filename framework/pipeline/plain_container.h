// The plain container of a stream directory held in memory: its bytes, the gate that
// decodes it back before it is written, and its write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/container/directory.h"
#include "framework/pipeline/host.h"
#include "framework/pipeline/stream_codec.h"
#include "framework/support/progress.h"

namespace qz7::pipeline {

// The stream directory of entries packed at preset, host.check_stop() running between
// streams.
std::string pack_directory(const std::vector<container::PackEntry>& entries, int64_t preset, Host& host);

// The verification gate: a fresh codec (make_decoder) decodes body, a stream directory
// (its streams' output bounded by ceiling), and must give original. The decode reports
// to gating, sized to body and finished once it has passed. A different result:
// ReconstructionMismatch(MISMATCH_LINE); the codec's errors pass as they are.
void gate_directory(const GateDecoderMaker& make_decoder, std::string_view body, std::string_view original,
                    uint64_t ceiling, progress::Part* gating);

// The codec id of domain; KeyError(domain) for a name that has none.
int codec_id_of(const std::string& domain);

// The plain container of codec_id around body, its directory record included; its
// integrity trailer is the caller's to append (the room for it is reserved).
std::string plain_container(int codec_id, std::string_view body);

// Writes data to the file at path through a temporary file renamed over it (commit).
void write_container(const std::string& path, std::string_view data, Host& host);

}  // namespace qz7::pipeline

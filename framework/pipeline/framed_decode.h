// The framed stream container (framed.h) decoded frame by frame into a file, with a
// running digest: memory is bounded by two frames (one primes the next) whatever the
// size of the container.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/pipeline/host.h"
#include "framework/pipeline/stream_codec.h"
#include "framework/support/file_io.h"

namespace qz7::pipeline {

// How a framed decode names its work.
struct FramedDecode {
  std::string output;       // the file written (an AtomicFile: in place only when the digest matches)
  std::string output_text;  // the output as its report line names it
  uint64_t ceiling = UINT64_MAX;
  bool quiet = false;       // no result or integrity line
};

// Makes the decoder of a domain.
using DecoderMaker = std::function<std::unique_ptr<StreamDecoder>(const std::string& domain)>;

// The domain named by byte 4 of a framed container's header: ContainerError "not a QZ-7
// file (only N bytes)" for a head shorter than 5 bytes, "unknown codec id N" for an id
// no domain has.
std::string framed_domain(std::string_view head);

// Decodes the framed container core (without its trailer) with the decoder that
// make_decoder makes of framed_domain(core): written only when the digest of all the frames matches
// expected. No digest (a container cut short) is refused before anything is written:
// ContainerError "truncated stream container: no integrity trailer".
void decode_framed_core(std::string_view core, const std::optional<std::string>& expected,
                        const DecoderMaker& make_decoder, const FramedDecode& how, Host& host);
// The same for a container file read one frame at a time: the frames end at core_end,
// where the trailer begins.
void decode_framed_file(const InputFile& file, uint64_t core_end, const std::optional<std::string>& expected,
                        const DecoderMaker& make_decoder, const FramedDecode& how, Host& host);

}  // namespace qz7::pipeline

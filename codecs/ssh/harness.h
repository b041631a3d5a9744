// The developer harness blob: the twelve streams, each compressed with xz on its own.
//
//   count            varint, always 12 when written
//   count records:   varint name length, the ASCII name,
//                    varint payload length, the stream as one complete .xz stream
//
// Nothing else: no magic, no checksum besides the one in each xz stream. The blob is
// a measuring aid and never the container format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/support/errors.h"

namespace qz7::ssh {

struct StreamSize {
  std::string name;
  uint64_t raw = 0;     // bytes of the stream
  uint64_t packed = 0;  // bytes of its xz payload
};

struct Packed {
  std::string blob;
  std::vector<StreamSize> sizes;  // one per stream, in blob order
};

// Packs streams, given as (name, bytes) in the order to write them, at an xz preset.
// Throws LzmaError for a preset liblzma refuses.
Packed pack_streams(const std::vector<std::pair<std::string_view, std::string_view>>& streams, uint32_t preset);

// Thrown by unpack_streams for a name that is not ASCII; name holds its bytes.
struct NonAsciiName : Error {
  explicit NonAsciiName(std::string n) : Error("stream name is not ASCII"), name(std::move(n)) {}
  std::string name;
};

// Unpacks a blob into (name, bytes) records in blob order, duplicates included.
// A length running past the end takes the bytes that remain. Errors: ValueError
// "truncated varint" / "varint too long", NonAsciiName, LzmaError for damaged or
// cut payloads. Payloads decode with a memory limit of 1 GiB and at most 16 GiB of
// output each.
std::vector<std::pair<std::string, std::string>> unpack_streams(std::string_view blob);

}  // namespace qz7::ssh

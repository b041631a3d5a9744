// The NumPy array codec (domain "embed").
//
// Stream sets, in the order written:
//
//   kept whole   "raw"     the input bytes, untouched
//
//   transformed  "meta"    format byte 1; varint length and bytes of the file's
//                          preamble (magic, versions, length field, header dict),
//                          kept byte for byte; predictor byte; order byte; varint
//                          lag; varint lag2; varint plane mask (bit j set: byte
//                          plane j is in "stored", clear: in "data")
//                "data"    the residual byte planes of the mask's clear bits, most
//                          significant plane first, each one byte per lane
//                "stored"  (only when the mask is not 0) the planes of its set bits,
//                          in the same order: planes that looked incompressible,
//                          which the container stores without a backend
//
// The layout of the lanes (count, width, byte order, kind) is read again from the
// kept preamble by the decoder, so it is stated once. See lane_transform.h for the
// planes.
//
// The encoder keeps the input whole unless it is a .npy file of a dtype it knows
// (parse_npy) and the transformed streams are clearly smaller than the whole file
// in a trial compression. It tries a handful of predictors along the array's
// innermost memory axes and picks the smallest by that trial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/embed/lane_transform.h"
#include "framework/support/stream_set.h"

namespace qz7::embed {

struct EncodeResult {
  StreamSet streams;
  Stats stats;                              // input_bytes, array_bytes, elements, transformed, stored_bytes
  std::vector<std::string> stored_streams;  // names the container must store without a backend
};

// Encodes the bytes of one input file. Never fails on content: anything it does
// not take apart is kept whole. Thread-safe; holds no state.
EncodeResult encode(std::string_view file);

// Encodes file with transform t and the plane storage mask given, without any
// trial: the transformed shape even where keeping the file whole is smaller. For
// exercising every transform. Throws ValueError when file is not an array that
// parse_npy recognises or t or the mask does not suit it.
EncodeResult encode_with(std::string_view file, const Transform& t, uint32_t stored_mask);

// Largest output decode produces by default: the container's decode ceiling.
constexpr uint64_t kMaxOutput = uint64_t{1} << 34;

// Rebuilds the input bytes from a stream set (name, bytes) in any order. A set
// that is not exactly one of the two shapes above, or whose parts disagree,
// throws ValueError; so does an output above max_output. Every size is checked
// against the bytes present before anything is allocated.
std::string decode(const std::vector<std::pair<std::string, std::string_view>>& streams,
                   uint64_t max_output = kMaxOutput);

}  // namespace qz7::embed

// The VCF genotype codec (domain vcf, codec id 5): the stream set and its constants.
//
// Text is Latin-1 bytes, lines split at "\n" only, fields at "\t" only. A data line
// with at least one sample column and the call's sample count (fixed by the first
// such line) is structured; every other line (headers, short or odd lines) is kept
// verbatim. Streams, in order:
//   meta      varint line count, trailing-newline byte, varint sample count, POS
//             delta byte, varint length + bytes of the reference genotype, varint
//             vocabulary count, then varint length + bytes of each entry
//   flags     one byte per line: 1 structured, 0 verbatim
//   chrom, pos, id, ref, alt, qual, filter, info, format
//             the nine fixed columns of the structured lines, joined by "\n"; pos
//             instead holds signed-varint deltas when every POS is canonical
//   gt        per structured line: varint count of samples that differ from the
//             reference genotype, then per such sample varint gap, varint vocab id
//   verbatim  the verbatim lines joined by "\n"
// The reference genotype is the most frequent sample field; vocabulary ids follow
// decreasing count, ties in order of first appearance.
#pragma once

#include <array>
#include <cstdint>

namespace qz7::vcf {

inline constexpr int kFixed = 9;   // fixed columns before the samples
inline constexpr int kPosCol = 1;  // POS among them

inline constexpr std::array<const char*, kFixed> kColumnStreams = {"chrom", "pos",    "id",   "ref",   "alt",
                                                                   "qual",  "filter", "info", "format"};

// Largest output decode produces by default: the container's decode ceiling.
inline constexpr uint64_t kMaxOutput = uint64_t{1} << 34;

}  // namespace qz7::vcf

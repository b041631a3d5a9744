// The json domain's codec (codec id 1): NDJSON path shredding with derivation rules.
//
// Stream set, in this order:
//   meta         varint line count, 1 byte final-newline flag
//   flags        one byte per line: 1 structured, 0 verbatim
//   tape         the token records of the structured lines (shredder.h)
//   keyvocab     key texts (canonical literals) in key id order, joined by "\n"
//   rules        varint rule count; per rule: varint literal count, each literal as
//                varint length + bytes, varint source count, each source's column
//                id (0 when its path got no column)
//   value_index  varint column count, then each column's chunk length
//   values       the column chunks (leaf texts joined by "\n") joined by 0x00
//   verbatim     the verbatim lines joined by "\n"
// Text is Latin-1: one byte, one character. The stream set decodes on its own: the
// rules travel in it, so the decoder needs no table of this codec.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codecs/json_common/shredder.h"
#include "codecs/json_common/tape_replay.h"
#include "framework/support/stream_set.h"

namespace qz7::json {

// Scheme and host of the code-hosting service whose public event records the rules
// target: its REST API, its web site and its avatar host.
inline constexpr std::string_view kApiRoot = "https://api.github.com";
inline constexpr std::string_view kWebRoot = "https://github.com";
inline constexpr std::string_view kAvatarRoot = "https://avatars.githubusercontent.com";

// The 15 derivation rules; a rule's id is its position.
const std::vector<Rule>& derivation_rules();

// Encodes one list of lines from empty tables: resets shredder (built over
// derivation_rules()), shreds every canonical object line and lays out the stream
// set. stats: lines, structured, verbatim, columns, keys, derived.
void encode_derive_lines(Shredder& shredder, const std::vector<std::string_view>& lines, bool trailing_nl,
                         StreamSet& streams, Stats& stats);

// Rebuilds the bytes of a stream set. Reads meta, flags, tape, keyvocab, verbatim,
// rules, value_index, values in this order (KeyError for the first one missing when
// it is reached). Errors: those of the checked readers and the replay, IndexError for
// ids out of range and exhausted columns or lines, JsonDecodeError for a quoted value
// text that is no JSON string literal, Latin1EncodeError when a derived leaf would
// hold a character above U+00FF, OutputLimitError beyond max_output bytes.
std::string decode_derive(const StreamViews& streams, size_t max_output = kDecodeCeiling);

}  // namespace qz7::json

// NDJSON path shredding without derivation (module codec_json_v2, not registered with
// the container).
//
// Stream set, in this order:
//   meta         varint line count, 1 byte final-newline flag
//   flags        one byte per line: 1 structured, 0 verbatim
//   tape         the token records of the structured lines (shredder.h, no kDerived)
//   keyvocab     key texts (canonical literals) in key id order, joined by "\n"
//   value_index  varint column count, then each column's chunk length
//   values       the column chunks (leaf texts joined by "\n") joined by 0x00
//   verbatim     the verbatim lines joined by "\n"
// Text is strict UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codecs/json_common/shredder.h"
#include "codecs/json_common/tape_replay.h"
#include "framework/support/stream_set.h"

namespace qz7::json {

// An empty rule table: every leaf goes into its column.
const std::vector<Rule>& no_rules();

// Encodes lines (valid UTF-8) into shredder, which keeps what earlier encodes put in
// it: the stream set covers all of it. stats: lines, structured, verbatim, columns,
// keys.
void encode_shred_lines(Shredder& shredder, const std::vector<std::string_view>& lines, bool trailing_nl,
                        StreamSet& streams, Stats& stats);

// Rebuilds the bytes of a stream set. Reads meta, flags, tape, keyvocab, verbatim,
// value_index, values in this order (KeyError for the first one missing when it is
// reached). Errors: those of the checked readers and the replay, Utf8DecodeError for
// keyvocab, verbatim or a column chunk that is not UTF-8, IndexError for ids out of
// range and exhausted columns or lines, OutputLimitError beyond max_output bytes.
std::string decode_shred(const StreamViews& streams, size_t max_output = kDecodeCeiling);

}  // namespace qz7::json

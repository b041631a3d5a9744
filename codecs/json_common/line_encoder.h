// The line loop and the streams both NDJSON codecs lay out the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/json_common/shredder.h"
#include "framework/support/stream_set.h"
#include "framework/support/text_list.h"

namespace qz7::json {

// What the line loop produces besides the shredder's tables.
struct ShreddedLines {
  std::string flags;         // one byte per line: 1 structured, 0 verbatim
  std::string tape;          // the records of the structured lines, back to back
  TextListWriter verbatim;   // the verbatim lines
  uint64_t structured = 0;
};

// Shreds every line that is a canonical compact JSON object (Recogniser) at the root
// path into shredder and out.tape; every other line, and any line nested deeper than
// kMaxDepth, goes to out.verbatim. Lines are appended to what out already holds.
void shred_lines(const std::vector<std::string_view>& lines, Shredder& shredder, ShreddedLines& out);

// Shreds lines (shred_lines) and lays out the stream set both codecs write: meta,
// flags, tape, keyvocab, then "rules" when rules is given (its bytes written by
// rules from the filled shredder), value_index, values, verbatim. stats receives
// lines, structured, verbatim, columns and keys.
void encode_streams(Shredder& shredder, const std::vector<std::string_view>& lines, bool trailing_nl,
                    std::string (*rules)(const Shredder&), StreamSet& streams, Stats& stats);

// keyvocab: the key texts in id order joined by "\n".
std::string key_vocab_stream(const Shredder& shredder);
// value_index: varint column count, then each column's chunk length; values: the
// chunks (texts joined by "\n") joined by 0x00.
void column_streams(const Shredder& shredder, std::string& value_index, std::string& values);

}  // namespace qz7::json

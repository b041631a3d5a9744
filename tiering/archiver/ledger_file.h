// The archive ledger as a file: ".sql_archiver_ledger.jsonl" in the archive directory,
// UTF-8 text, one JSON record a line, only ever appended to, one writer at a time
// (ledger_turn.h). Each line carries a "chain" value: the SHA-256 of the previous
// line's chain followed by the record's body (its JSON text with sorted keys), so the
// lines form a hash chain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz7::archiver {

// The lines of a text as text-mode reading splits them: "\n", "\r\n" and a lone "\r"
// each end a line; the line ends are not part of the lines. A text that does not end
// with a line end has a last line without one; the empty text has no lines.
std::vector<std::string_view> text_lines(std::string_view text);

// The chain value of a record: 64 lower-case hex digits of SHA-256(previous + body),
// previous being the chain of the line before ("" for the first line).
std::string chain_value(std::string_view previous, std::string_view body);

}  // namespace qz7::archiver

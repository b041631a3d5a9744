// Whether a text is one JSON document as the interpreter's json.loads accepts it.
#pragma once

#include "framework/select/text.h"

namespace qz7::select {

// Nesting deeper than this fails the check (the interpreter fails near its
// recursion limit of about a thousand frames, for want of stack).
inline constexpr size_t JSON_MAX_DEPTH = 1000;

// True when text holds exactly one JSON value (RFC 8259) surrounded only by spaces,
// TABs, LFs and CRs, with the interpreter's extensions and limits: NaN, Infinity and
// -Infinity are numbers, member names may repeat, raw U+0000..U+001F inside strings
// are refused, an integer of more than 4300 digits fails, and nesting deeper than
// JSON_MAX_DEPTH fails. Iterative: no input can exhaust the stack.
bool is_json_document(TextView text);

}  // namespace qz7::select

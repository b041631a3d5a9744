// Decoder of the generic log codec: a stream set of codec 3 (see encoder.h) back to
// the exact bytes.
//
// The decoder validates only what reading needs; whether the bytes are right is the
// container's check. Surplus flags, ids, variables and verbatim lines are ignored; a
// "vars" stream that runs out cuts the affected lines short without an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/support/lines.h"

namespace qz7::log {

struct StreamViews {
  std::string_view templates, flags, tids, vars, verbatim;
};

// Rebuilds the lines of meta (read with read_line_meta) and joins them with "\n"
// (plus one "\n" after the last when meta.trailing_nl). Errors, at the first line that needs what is missing:
// IndexError "index out of range" for a missing flag, ValueError "truncated varint"
// / "varint too long" for a bad id, IndexError "list index out of range" for an id
// not below the number of templates or a missing verbatim line. Output longer than
// max_output bytes throws OutputLimitError before it is built in full.
std::string decode(const LineMeta& meta, const StreamViews& streams, size_t max_output);

}  // namespace qz7::log

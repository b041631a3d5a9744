// Encoder of delimited tables: lines in, stream set out.
#pragma once

#include <string_view>
#include <vector>

#include "framework/support/stream_set.h"

namespace qz7::columnar {

struct EncodedTable {
  StreamSet streams;
  Stats stats;  // "lines", "rows", "columns", "verbatim_lines", "verbatim_cells"
};

// Encodes lines of the line model (Latin-1 texts without "\n") and the final-newline
// flag. The stream set is self-contained: decode_table gives back the lines joined
// by "\n", plus "\n" when trailing_nl, whatever delimiter and quote mode were used.
// The delimiter '"' is always read without quoting.
EncodedTable encode_table(const std::vector<std::string_view>& lines, bool trailing_nl, char delimiter,
                          bool quote_aware);

}  // namespace qz7::columnar

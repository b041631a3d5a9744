// The two encoders of the queryable NDJSON layout: in memory (the whole input at
// hand) and in bounded memory (three passes over a file). For the same input and
// options they write the same seven streams.
//
// Every line is cut by split_line. Lines whose segments differ only in the tail of the
// last one (tail_start: the "," or "]" and blanks that end a record of a JSON array,
// the CR of a line end) share a record shape; the shape found on most lines, the one
// seen first among equals, is the modal one, and its most frequent tail completes the
// modal template. A line is structured when it has the modal shape, the shape has at
// least one value and the line's tail has a row mode (LineEnds): 1 for the template's
// own tail, 2 and up for the variants, whose last segments "tails" holds. Its values
// become the cells of typed columns (types from every line of the modal shape),
// written in row groups by the queryable columnar table writer. Every other line is
// kept whole in "verbatim".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/qcolumnar/encoder.h"
#include "framework/support/errors.h"
#include "framework/support/stream_set.h"

namespace qz7::qjson {

// The input of a bounded-memory encode cannot be positioned (a pipe, a terminal).
struct NotSeekable : Error {
  using Error::Error;
};

// The block settings of the table writer; delim, header and bloom are not used.
using EncodeOptions = qcolumnar::EncodeOptions;

struct EncodeResult {
  StreamSet streams;
  uint64_t rows = 0;        // lines
  uint64_t structured = 0;  // lines with the modal template
  uint64_t verbatim = 0;
  uint64_t columns = 0;     // values of the modal template
  uint64_t row_groups = 0;
  uint64_t row_group = 0;
  std::vector<std::string> fields;  // one name per column: its path (field_paths)
  // The structured lines are each one JSON array of records (objects) and nothing else:
  // a JSON document of records written on one line. Its one column is the whole array,
  // so no query reaches a record's fields.
  bool records_in_one_array = false;
  // No line is structured and some line holds text that is not one whole JSON object
  // or array (a JSON document written across lines, say): every line is in
  // "verbatim", where no query looks.
  bool lines_not_records = false;
};

// Encodes lines (views of Latin-1 text without their "\n"; trailing: the text ended
// with "\n"). Blocks are compressed on a pool of options.workers threads when the
// table has at least 32 blocks; the output does not depend on it.
EncodeResult encode_lines(const std::vector<std::string_view>& lines, bool trailing, const EncodeOptions& options);

// Encodes the file at path in three passes (templates, column types, blocks), holding
// the cells of a few row groups at a time. Throws SysError for file errors (EISDIR for
// a folder), NotSeekable for a file that cannot be positioned, and ValueError("qjson: input file changed during
// the encode") when the passes disagree on the file's size, line counts or cells.
EncodeResult encode_file_streaming(const std::string& path, const EncodeOptions& options);

}  // namespace qz7::qjson

// The cells of a scan of NDJSON records turned into Arrow columns holding their values
// (interop/arrow/json_columns.h): the NDJSON half of read_qz7, in plain C++ (no
// Python), run without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/qcolumnar/query.h"
#include "interop/arrow/json_columns.h"

namespace qz7::duckdb {

// The JSON type of cell j of every row of result, for each j below count.
std::vector<arrow_export::JsonType> record_types(const qcolumnar::QueryResult& result, size_t count);

// One column per entry of types: entry j built from cell j of every row of result, as
// the type a caller asked for (build_column) when it holds one, else as its JSON type
// (build_json_column of json_types[j]). Columns are built on up to workers threads; the
// error of the lowest failing j is thrown, after every started job has finished.
// REQUIRES: asked.size() == json_types.size() <= result.projection.size() when
// result.nrows > 0.
std::vector<arrow_export::Column> build_record_columns(const qcolumnar::QueryResult& result,
                                                       const std::vector<std::optional<arrow_export::ValueType>>& asked,
                                                       const std::vector<arrow_export::JsonType>& json_types,
                                                       int64_t workers,
                                                       uint64_t max_chunk = arrow_export::MAX_STRING_CHUNK);

}  // namespace qz7::duckdb

// The cells of a scan turned into Arrow columns: the heavy half of read_qz7, in plain
// C++ (no Python), run without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/qcolumnar/query.h"
#include "interop/arrow/arrow_export.h"
#include "interop/arrow/json_columns.h"
#include "readers/common/learned_columns.h"

namespace qz7::duckdb {

// Cell j of every row of result, as one column (no rows: an empty column).
arrow_export::CellColumn result_column(const qcolumnar::QueryResult& result, size_t j);

// One column per entry of types: entry j built from cell j of every row of result,
// as that type. The columns are built on up to workers threads (one column per job);
// when cells do not convert, the error of the lowest such j is thrown (BadCell, or
// ValueError for a text cell too long for an Arrow string), after every started job
// has finished. Without rows, every column is empty at its type.
// REQUIRES: types.size() <= result.projection.size() when result.nrows > 0.
std::vector<arrow_export::Column> build_columns(const qcolumnar::QueryResult& result,
                                                const std::vector<arrow_export::ValueType>& types, int64_t workers,
                                                uint64_t max_chunk = arrow_export::MAX_STRING_CHUNK);

// The types the cells of an archive's columns decide, over every row of the file (a
// table's as arrow_export::EngineTyping gives them, NDJSON records' as
// arrow_export::JsonTyping), learnt once for each archive the process reads.
readers::LearnedColumns<arrow_export::ValueType>& learned_engine_types();
readers::LearnedColumns<arrow_export::JsonType>& learned_json_types();

}  // namespace qz7::duckdb

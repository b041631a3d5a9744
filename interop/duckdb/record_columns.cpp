/*
 * Types and builds the Arrow columns of a scan's answer in two separate steps, so the types can
 * come from more rows than the answer holds: TableStream learns them over its runs, then builds
 * each batch with them.
 */
#include "interop/duckdb/record_columns.h"

#include "codecs/qcolumnar/worker_pool.h"
#include "interop/duckdb/archive_columns.h"

namespace qz7::duckdb {

std::vector<arrow_export::JsonType> record_types(const qcolumnar::QueryResult& result, size_t count) {
  std::vector<arrow_export::JsonType> types;
  for (size_t j = 0; j < count; ++j) types.push_back(arrow_export::json_column_type(result_column(result, j)));
  return types;
}

std::vector<arrow_export::Column> build_record_columns(const qcolumnar::QueryResult& result,
                                                       const std::vector<std::optional<arrow_export::ValueType>>& asked,
                                                       const std::vector<arrow_export::JsonType>& json_types,
                                                       int64_t workers, uint64_t max_chunk) {
  // Sized before the jobs start, so each job writes only its own slot without a lock. A workers
  // value below 2 becomes 1 before the cast, which would turn -1 into a huge count.
  std::vector<arrow_export::Column> out(asked.size());
  // One job per column: a column of values is built in one pass over its cells.
  qcolumnar::parallel_for(workers < 2 ? 1 : static_cast<size_t>(workers), asked.size(), [&](size_t j) {
    const arrow_export::CellColumn cells = result_column(result, j);
    // json_types[j] is read only when no type was asked, so otherwise it may stay a default.
    out[j] = asked[j] ? arrow_export::build_column(cells, *asked[j], max_chunk)
                      : arrow_export::build_json_column(cells, json_types[j], max_chunk);
  });
  return out;
}

}  // namespace qz7::duckdb

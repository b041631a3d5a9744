#include "interop/duckdb/archive_columns.h"

#include <memory>

#include "codecs/qcolumnar/worker_pool.h"

namespace qz7::duckdb {

namespace {

// Numeric columns are cut into jobs of this many rows, so that a few long columns
// still keep every worker busy; a column of any other type is one job.
constexpr size_t kRowsPerJob = 16384;
// Below this many cells, starting threads costs more than it saves.
constexpr size_t kCellsForThreads = size_t{1} << 16;

struct Job {
  size_t column, begin, end;
};

}  // namespace

arrow_export::CellColumn result_column(const qcolumnar::QueryResult& result, size_t j) {
  arrow_export::CellColumn cells;
  if (result.nrows > 0) {
    cells.cells = result.cells.data() + j;
    cells.rows = static_cast<size_t>(result.nrows);
    cells.stride = result.projection.size();
  }
  return cells;
}

std::vector<arrow_export::Column> build_columns(const qcolumnar::QueryResult& result,
                                                const std::vector<arrow_export::ValueType>& types, int64_t workers,
                                                uint64_t max_chunk) {
  using arrow_export::ValueType;
  const size_t rows = static_cast<size_t>(result.nrows);
  auto cells_of = [&](size_t j) { return result_column(result, j); };

  std::vector<arrow_export::Column> out(types.size());
  std::vector<std::unique_ptr<arrow_export::NumberColumn>> numbers(types.size());
  std::vector<Job> jobs;  // by column, then by row: the first failing job has the first bad cell
  for (size_t j = 0; j < types.size(); ++j) {
    if (types[j] != ValueType::int64 && types[j] != ValueType::float64) {
      jobs.push_back({j, 0, rows});
      continue;
    }
    numbers[j] = std::make_unique<arrow_export::NumberColumn>(types[j], rows);
    for (size_t begin = 0; begin < rows; begin += kRowsPerJob) jobs.push_back({j, begin, std::min(rows, begin + kRowsPerJob)});
  }
  const bool threaded = workers >= 2 && rows * types.size() >= kCellsForThreads;
  qcolumnar::parallel_for(threaded ? static_cast<size_t>(workers) : 1, jobs.size(), [&](size_t k) {
    const Job& job = jobs[k];
    if (numbers[job.column]) {
      numbers[job.column]->fill(cells_of(job.column), job.begin, job.end);
    } else {
      out[job.column] = arrow_export::build_column(cells_of(job.column), types[job.column], max_chunk);
    }
  });
  for (size_t j = 0; j < types.size(); ++j)
    if (numbers[j]) out[j] = numbers[j]->finish();
  return out;
}

readers::LearnedColumns<arrow_export::ValueType>& learned_engine_types() {
  static readers::LearnedColumns<arrow_export::ValueType> learned;
  return learned;
}

readers::LearnedColumns<arrow_export::JsonType>& learned_json_types() {
  static readers::LearnedColumns<arrow_export::JsonType> learned;
  return learned;
}

}  // namespace qz7::duckdb

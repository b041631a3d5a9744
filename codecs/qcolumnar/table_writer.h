// Writes the row groups of a typed table: one block per column and group, its index
// entry (length, zone map) and, on request, its bloom filter. Both encoders feed it
// the structured rows in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codecs/qcolumnar/chunked_bytes.h"
#include "codecs/qcolumnar/encoder.h"
#include "codecs/qcolumnar/worker_pool.h"
#include "framework/pushdown/engine_typing.h"
#include "framework/support/errors.h"
#include "framework/support/progress.h"

namespace qz7::qcolumnar {

// A cell that does not read as its column's type (typing saw other cells).
struct CellTypeMismatch : ValueError {
  using ValueError::ValueError;
};

// The number of row groups of n_struct structured rows, rg rows a group.
inline uint64_t group_count(uint64_t n_struct, uint64_t rg) { return n_struct == 0 ? 0 : (n_struct - 1) / rg + 1; }

// Appends lines (text: that many lines joined by "\n") to the verbatim stream (the
// verbatim lines joined by "\n"); n counts the lines it holds.
inline void add_verbatim(std::string& verbatim, uint64_t& n, std::string_view text, uint64_t lines = 1) {
  if (n) verbatim.push_back('\n');
  n += lines;
  verbatim.append(text);
}

class TableWriter {
 public:
  // total_blocks decides, with options.workers, whether blocks are compressed on a pool
  // (>= 2 workers and at least two compressions to run: a block's xz and zstd candidates
  // are two). With a pool, a few groups are compressed ahead
  // while rows keep arriving; output order never depends on it. cells says how zone
  // maps and bloom filters read the cells: by their values, and without the header row
  // (the first row added), whose group gets the zone map of no value when it holds
  // nothing else (T_INT: INT64_MAX then INT64_MIN; T_DEC: +inf then -inf).
  TableWriter(std::vector<uint8_t> coltypes, const EncodeOptions& options, u128 total_blocks, CellRule cells = {});
  ~TableWriter();
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  // Appends one structured row (coltypes.size() cells); a full group is flushed. Both
  // this and finish() look for a stop of the calling thread (check_interrupt(),
  // support/interrupt.h) at every group and while they wait for the pool, and throw it.
  // Throws CellTypeMismatch when a cell of a T_INT or T_DEC column does not read as one.
  void add_row(const std::vector<std::string_view>& cells);
  // Flushes the last group and waits for every block.
  void finish();

  // Valid after finish(). With cells.csv_values, the column types learnt from every
  // value (arrow_export::write_recorded_columns) follow the last entry.
  std::string index;
  ChunkedBytes blocks;  // valid after finish()
  // The "bloom" stream, empty when no filter was built (valid after finish()).
  std::string bloom_stream() const;

 private:
  struct Group {
    std::vector<std::string> payloads;
    std::vector<std::string> zonemaps;
    std::vector<std::string> xz, zstd;  // candidates, filled by the jobs
    std::vector<char> zstd_ok;
    std::unique_ptr<std::atomic<int>[]> left;  // per column, its jobs not yet done
    std::vector<std::future<void>> jobs;
  };
  void flush();
  void write_oldest();
  // The end of one of the pool's jobs, looking for a stop of the caller meanwhile.
  void await(std::future<void>& job);
  // check_interrupt() (support/interrupt.h); a stop it throws calls the pool's jobs off.
  void check_stop();
  void compress_now(Group& g);
  // With options.blocks_limit: counts a block of size bytes as written, and marks the
  // encode past the limit when the blocks so far pass it.
  void count_block(uint64_t size);
  // On a pool thread, after one of column c's jobs: once both are done, counts the
  // block, and its payload's bytes advance part (progress.h; the rows' encode).
  void job_done(Group& g, size_t c, progress::Part* part);

  std::vector<uint8_t> coltypes_;
  const EncodeOptions& options_;
  CellRule cells_;
  std::vector<arrow_export::EngineTyping> typings_;  // per column, with cells_.csv_values
  std::vector<std::string> building_;  // the current group's payloads, one per column
  uint64_t rows_in_group_ = 0;
  uint64_t group_ = 0;
  std::string bloom_body_;
  uint64_t nfilters_ = 0;
  size_t max_pending_ = 0;
  std::deque<std::unique_ptr<Group>> pending_;
  std::atomic<uint64_t> written_{0};   // bytes of the blocks compressed so far
  std::atomic<bool> past_limit_{false};  // then no further job starts
  // Raised when the caller stops or gives up: the jobs running on the pool end at
  // their next check and no further job starts.
  std::atomic<bool> stopped_{false};
  std::thread::id owner_ = std::this_thread::get_id();
  // Declared last, destroyed first: its threads finish before pending_ goes away.
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace qz7::qcolumnar

// An archive's table made a run of row groups at a time: the columns read_qz7 builds
// whole, as record batches of a few row groups each, so that an export of a table
// larger than the memory budget holds one run of groups at once. Plain C++ (no
// Python), run without the interpreter lock.
//
// The batches of one pass, one after the other, hold exactly the rows, names, types
// and values of read_qz7's table of the same request: each run is one scan cut to its
// groups (readers::run_scan with a window), and a type that the cells decide is
// decided over every run before the first batch (arrow_export::EngineTyping,
// JsonTyping).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/pushdown/answer.h"
#include "framework/pushdown/predicates.h"
#include "interop/arrow/batch_stream.h"
#include "interop/arrow/json_columns.h"
#include "readers/common/footer.h"
#include "readers/common/learned_columns.h"
#include "readers/common/range_file.h"

namespace qz7::duckdb {

// What a request of read_qz7 asks, its arguments resolved against the archive.
struct TableRequest {
  std::vector<int64_t> outputs;                   // the archive columns of the table, in order
  std::optional<std::vector<int64_t>> projection;  // as the scan takes it (nullopt: every column)
  std::vector<pushdown::Matcher> matchers;
  // A table (codec 7): each output's type; those of by_cells are decided by their cells.
  std::vector<arrow_export::ValueType> types;
  std::vector<size_t> by_cells;
  // NDJSON records (codec 8): the type the caller asked for each output, if any.
  std::vector<std::optional<arrow_export::ValueType>> asked;
  std::vector<std::string> names;  // UTF-8, one per output
  int64_t workers = 1;
  uint64_t max_block_out = 0;
  // The archive as the types its cells decide are learnt for (archive_columns.h
  // learned_engine_types); none for a file without one (a pipe).
  std::optional<readers::ArchiveIdentity> identity;
};

// What the table of a request holds once decoded, from the sizes its blocks record.
struct TableSizes {
  uint64_t decoded = 0;  // the decoded bytes of the blocks the scan reads
  uint64_t stored = 0;   // their stored bytes
  uint64_t cells = 0;    // the cells of the table
  uint64_t fixed = 0;    // what the footer and the streams beside the blocks hold
  uint64_t file = 0;     // what read_qz7 holds of the archive: its size, or none when it seeks
  // The Arrow arrays of the whole table.
  uint64_t table() const;
  // What read_qz7 holds at its peak: the archive (unless it seeks), the decoded
  // blocks, the cells (twice while the groups' answers are gathered) and the arrays.
  uint64_t whole() const;
};

class TableStream : public std::enable_shared_from_this<TableStream> {
 public:
  // The archive's blocks are read through blocks, its "blocks" payload of blocks_len
  // bytes; footer as readers::parse_footer gives it for the file, index and bloom its
  // streams of those names (bloom empty when absent), held what read_qz7 holds of the
  // file when it reads the table whole (TableSizes::file). Reads the
  // head and tail of every block the request reads, for its decoded size (a block
  // whose stream does not record it is decoded to tell). Errors of the file and of
  // the blocks as BlockFile and block_decompress give them.
  TableStream(TableRequest request, readers::Footer footer, std::string index, std::string bloom,
              std::unique_ptr<readers::BlockFile> blocks, uint64_t blocks_len, uint64_t held);

  const TableSizes& sizes() const { return sizes_; }
  // The columns of the table (a name given twice counted once).
  size_t columns() const { return columns_.size(); }
  // What a run of consecutive groups holds while its batch is made and handed on: the
  // most of the runs cut, and the most one group alone holds.
  uint64_t most_a_run() const { return most_a_run_; }
  uint64_t most_a_group() const;

  // What the decode threads of a scan reserve besides what they touch, within room:
  // none but under an address-space limit, where each maps a stack and an allocator
  // arena (threads.h: THREAD_OVERHEAD); their number is lowered so that they take at
  // most a quarter of room (the threads never change a value).
  uint64_t threads_need(uint64_t room);

  // Cuts the groups into runs that each hold at most room (a run of one group may
  // hold more); false when a group alone holds more than room. Before the first pass.
  bool cut_runs(uint64_t room);
  // Cuts the groups into runs of one group each, whatever the room: the batches then
  // follow the archive's row groups alone. Before the first pass.
  void cut_groups();

  // Decides the types the cells decide, a run at a time over every row of the file,
  // once (a type learnt before for the archive is taken as it was learnt, and what is
  // learnt here kept); the names and types of the batches then hold, and the blocks it
  // read count in the figures of the next pass. BadCell and the scan's errors pass
  // through. REQUIRES: cut_runs.
  void decide_types();
  const arrow_export::BatchSchema& schema() const { return schema_; }

  // A pass over the runs: each call makes the next run's batch (runs that answer no
  // row give none), nullopt after the last. The pass holds this stream, which must be
  // owned by a shared_ptr. Passes may run one after another or side by side (each reads
  // through the shared file); the scan statistics of the last pass that ended are kept.
  // REQUIRES: decide_types.
  arrow_export::NextBatch pass();
  pushdown::ScanStats stats() const;

 private:
  struct Run {
    qcolumnar::GroupWindow window;
    u128 bytes_end = 0;  // the end of its blocks in the payload
  };
  qcolumnar::QueryResult scan(const Run& run, const std::optional<std::vector<int64_t>>& projection,
                              bool with_matchers) const;
  std::optional<arrow_export::Batch> batch_of(size_t k, pushdown::ScanStats& stats) const;

  TableRequest request_;
  readers::Footer footer_;
  std::string index_, bloom_;
  std::unique_ptr<readers::BlockFile> blocks_;
  uint64_t blocks_len_ = 0;
  mutable std::mutex stats_mu_;
  mutable pushdown::ScanStats stats_;  // of the last pass that ended
  pushdown::ScanStats typing_reads_;   // the blocks decide_types read, not yet counted by a pass
  TableSizes sizes_;
  std::vector<uint64_t> group_need_;  // what each group holds in a run
  uint64_t jobs_ = 0;                 // the blocks a scan of the whole table decodes
  std::vector<Run> runs_;
  uint64_t most_a_run_ = 0;
  bool typed_ = false;
  std::vector<size_t> recorded_;  // the outputs of the types the archive records (decide_types)
  std::vector<arrow_export::JsonType> json_types_;
  std::vector<size_t> columns_;  // the outputs the batches hold: a name given twice, its last column
  arrow_export::BatchSchema schema_;
};

// What keeps an exported table: batches written (or scanned) as they come, one table
// of them, or a table and the dataframe made of it; or batches of one row group each,
// written as they come (a file whose layout follows the archive's groups alone).
enum class Keeper { batches, table, frame, groups };
enum class Route { whole, runs, refused };

// How an export of s goes within room bytes: read whole by read_qz7 (as it always has)
// when that fits beside what its keeper keeps, or when it has no column; else a run of row groups at a time
// (runs cut here) when a run fits beside it; else refused. The runs of batches take
// at most half the room, the rest left to their consumer. Keeper::groups is never read
// whole: a group at a time when the largest group fits half the room, else refused, so
// that what it makes is the same at every room that serves it.
Route route_export(TableStream& s, Keeper keeper, uint64_t room);

// The room an export has: the memory budget less what the program holds besides its
// work, or less under a hard limit (memory.h: hard_budget). The budget and the hard
// limits alone decide it, so that they decide an export's route too.
uint64_t export_room();

// The line that refuses an export of s (memory.h: not_enough_memory_text): "not enough
// memory to export <name> (<its table's size as Arrow arrays>) within the <budget>:
// even a row group at a time it needs about <size> ..." for batches; for a table or a
// frame "... to read <name> into <into> (<size>) ..." (into: "an Arrow table" when
// empty) and what to do instead.
std::string export_refusal(const TableStream& s, Keeper keeper, const std::string& name, const std::string& into);

}  // namespace qz7::duckdb

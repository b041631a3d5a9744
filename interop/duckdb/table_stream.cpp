#include "interop/duckdb/table_stream.h"

#include <algorithm>
#include <set>

#include "codecs/qcolumnar/block_codec.h"
#include "framework/support/errors.h"
#include "framework/support/memory.h"
#include "framework/support/memory_budget.h"
#include "framework/support/threads.h"
#include "interop/duckdb/archive_columns.h"
#include "interop/duckdb/record_columns.h"

namespace qz7::duckdb {

namespace {

using arrow_export::ValueType;

// What read_qz7 and a run hold per cell: a view of it in the scan's answer (16 bytes,
// and 16 more while the groups' answers are gathered into one), and 8 bytes of its
// array at most beside the text of its value.
constexpr uint64_t CELL_IN_ANSWER = 32;
constexpr uint64_t CELL_IN_ARRAY = 8;
// A run's decoded blocks are held as its payloads, again as the text of its arrays,
// and once more by a consumer that compresses what it writes (Feather's lz4).
constexpr uint64_t DECODED_IN_RUN = 3;
// The most decoded bytes a run takes: its text columns stay one array each.
constexpr uint64_t MOST_DECODED_A_RUN = uint64_t{1} << 30;

// What a group holds per thread that decodes it, when the batches are cut a group at
// a time.
constexpr uint64_t GROUP_BYTES_A_WORKER = uint64_t{32} << 20;

uint64_t narrow(u128 v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v); }

}  // namespace

uint64_t TableSizes::table() const { return decoded + cells * CELL_IN_ARRAY; }

uint64_t TableSizes::whole() const { return file + fixed + decoded + table() + cells * CELL_IN_ANSWER; }

TableStream::TableStream(TableRequest request, readers::Footer footer, std::string index, std::string bloom,
                         std::unique_ptr<readers::BlockFile> blocks, uint64_t blocks_len, uint64_t held)
    : request_(std::move(request)),
      footer_(std::move(footer)),
      index_(std::move(index)),
      bloom_(std::move(bloom)),
      blocks_(std::move(blocks)),
      blocks_len_(blocks_len) {
  const size_t ncols = static_cast<size_t>(footer_.ncols);
  const size_t nrg = ncols ? footer_.entries.size() / ncols : 0;
  // The columns whose blocks the scan decodes: those asked and tested, or every one
  // when the columns are the records' (whose stored columns the scan maps them to).
  std::set<size_t> needed;
  if (footer_.names.empty()) {
    for (const int64_t c : request_.outputs)
      if (c >= 0 && static_cast<size_t>(c) < ncols) needed.insert(static_cast<size_t>(c));
    for (const pushdown::Matcher& m : request_.matchers)
      if (m.column < ncols) needed.insert(m.column);
  } else {
    for (size_t c = 0; c < ncols; ++c) needed.insert(c);
  }
  const uint64_t width = request_.outputs.size();
  sizes_.file = held;
  group_need_.assign(nrg, 0);
  for (size_t g = 0; g < nrg; ++g) {
    uint64_t stored = 0, decoded = 0;
    for (size_t c = 0; c < ncols; ++c) {
      const qcolumnar::IndexEntry& e = footer_.entries[g * ncols + c];
      stored += narrow(e.clen);  // a run reads every block of its groups
      if (!needed.count(c)) continue;
      const u128 head_len = std::min<u128>(e.clen, qcolumnar::BLOCK_HEAD_LEN);
      const u128 tail_len = std::min<u128>(e.clen, qcolumnar::BLOCK_TAIL_LEN);
      const std::string head = blocks_->read(e.off, head_len), tail = blocks_->read(e.off + e.clen - tail_len, tail_len);
      std::optional<uint64_t> size = qcolumnar::block_decoded_size(head, tail);
      if (!size) size = qcolumnar::block_decompress(blocks_->read(e.off, e.clen), request_.max_block_out).size();
      decoded += *size;
      sizes_.stored += narrow(e.clen);
    }
    const u128 before = static_cast<u128>(g) * footer_.rg;
    const uint64_t rows = narrow(footer_.n_struct > before ? std::min<u128>(footer_.rg, footer_.n_struct - before) : 0);
    sizes_.decoded += decoded;
    sizes_.cells += rows * width;
    group_need_[g] = stored + DECODED_IN_RUN * decoded + rows * width * (CELL_IN_ANSWER + CELL_IN_ARRAY);
  }
  // The footer's records and blank rows, held for the whole export, are rows too.
  sizes_.fixed = index_.size() + bloom_.size() + footer_.query_meta.size() + footer_.blank_rows.size() * 8;
  jobs_ = static_cast<uint64_t>(nrg) * needed.size();
  if (footer_.records) {
    const uint64_t cells = footer_.records->cells.size() + footer_.records->entries.size();
    sizes_.fixed += 2 * footer_.records->text.size() + cells * CELL_IN_ANSWER;
    sizes_.cells += footer_.records->size() * width;
  }
  // Before a pass: what is known without one.
  stats_.total_groups = stats_.groups_skipped = footer_.nrg;
  stats_.total_block_bytes = blocks_len_;
  stats_.not_searched = footer_.not_searched;
  stats_.unchecked = footer_.unchecked;
  // The columns of the batches: a name given twice keeps its first place and takes
  // its last column.
  for (size_t j = 0; j < request_.names.size(); ++j) {
    bool seen = false;
    for (size_t& k : columns_) {
      if (request_.names[k] != request_.names[j]) continue;
      k = j;
      seen = true;
    }
    if (!seen) columns_.push_back(j);
  }
}

uint64_t TableStream::most_a_group() const {
  return group_need_.empty() ? 0 : *std::max_element(group_need_.begin(), group_need_.end());
}

bool TableStream::cut_runs(uint64_t room) {
  runs_.clear();
  most_a_run_ = 0;
  const size_t ncols = static_cast<size_t>(footer_.ncols);
  const size_t nrg = group_need_.size();
  auto start_of = [&](size_t g) { return g < nrg ? footer_.entries[g * ncols].off : static_cast<u128>(blocks_len_); };
  bool fits = true;
  size_t first = 0;
  while (first < nrg || runs_.empty()) {
    uint64_t need = first < nrg ? group_need_[first] : 0;
    size_t end = std::min(first + 1, nrg);
    fits = fits && need <= room;
    while (end < nrg && need + group_need_[end] <= room &&
           need + group_need_[end] <= MOST_DECODED_A_RUN * DECODED_IN_RUN) {
      need += group_need_[end];
      ++end;
    }
    Run run;
    run.window.first = first;
    run.window.end = end >= nrg ? SIZE_MAX : end;  // the last run takes the rows after the last group
    run.window.blocks_base = start_of(first);
    run.bytes_end = start_of(end);
    runs_.push_back(run);
    most_a_run_ = std::max(most_a_run_, need);
    first = end;
    if (first >= nrg) break;
  }
  return fits;
}

void TableStream::cut_groups() {
  runs_.clear();
  const size_t ncols = static_cast<size_t>(footer_.ncols);
  const size_t nrg = group_need_.size();
  auto start_of = [&](size_t g) { return g < nrg ? footer_.entries[g * ncols].off : static_cast<u128>(blocks_len_); };
  for (size_t first = 0; first < nrg || runs_.empty(); ++first) {
    Run run;
    run.window.first = first;
    run.window.end = first + 1 >= nrg ? SIZE_MAX : first + 1;  // the last run takes the rows after the last group
    run.window.blocks_base = start_of(first);
    run.bytes_end = start_of(first + 1);
    runs_.push_back(run);
    if (first + 1 >= nrg) break;
  }
  most_a_run_ = most_a_group();
  // A group is decoded on threads of its own only when it is large enough to repay
  // starting them at every group (a scan of a few MB is faster on one).
  request_.workers = std::max<int64_t>(
      1, std::min<int64_t>(request_.workers, static_cast<int64_t>(most_a_run_ / GROUP_BYTES_A_WORKER)));
}

qcolumnar::QueryResult TableStream::scan(const Run& run, const std::optional<std::vector<int64_t>>& projection,
                                         bool with_matchers) const {
  const std::string bytes = blocks_->read(run.window.blocks_base, run.bytes_end - run.window.blocks_base);
  readers::QueryStreams s;
  s.index = index_;
  s.blocks = std::string_view(bytes);
  s.bloom = bloom_;
  return readers::run_scan(footer_, s, with_matchers ? request_.matchers : std::vector<pushdown::Matcher>(),
                           projection, request_.workers, request_.max_block_out, nullptr, false, nullptr, run.window);
}

void TableStream::decide_types() {
  if (typed_) return;
  const bool records = footer_.kind == readers::Kind::qjson;
  // The outputs whose cells decide their type: over every row of the file.
  std::vector<size_t> deciding;
  if (records) {
    for (size_t j = 0; j < request_.asked.size(); ++j)
      if (!request_.asked[j]) deciding.push_back(j);
  } else {
    deciding = request_.by_cells;
  }
  json_types_.assign(request_.asked.size(), arrow_export::JsonType{});
  const std::optional<readers::ArchiveIdentity>& identity = request_.identity;
  // A type learnt before for this archive is not learnt again.
  std::vector<size_t> unknown;
  std::vector<int64_t> cols;
  for (const size_t j : deciding) {
    const size_t col = static_cast<size_t>(request_.outputs[j]);
    bool known = false;
    if (!records && footer_.recorded && col < footer_.recorded->size()) {
      // The type the archive records, which every batch checks its cells against.
      request_.types[j] = (*footer_.recorded)[col].type;
      recorded_.push_back(j);
      known = true;
    } else if (identity && records) {
      if (const std::optional<arrow_export::JsonType> t = learned_json_types().find(*identity, col)) {
        json_types_[j] = *t;
        known = true;
      }
    } else if (identity) {
      if (const std::optional<ValueType> t = learned_engine_types().find(*identity, col)) {
        request_.types[j] = *t;
        known = true;
      }
    }
    if (!known) {
      unknown.push_back(j);
      cols.push_back(request_.outputs[j]);
    }
  }
  std::vector<arrow_export::EngineTyping> engine(unknown.size(), arrow_export::EngineTyping(footer_.cells.csv_values));
  std::vector<arrow_export::JsonTyping> json(unknown.size());
  if (!cols.empty()) {
    for (const Run& run : runs_) {
      const qcolumnar::QueryResult r = scan(run, cols, false);
      typing_reads_.blocks_read += r.stats.blocks_read;
      typing_reads_.bytes_read += r.stats.bytes_read;
      for (size_t k = 0; k < cols.size(); ++k) {
        const arrow_export::CellColumn cells = result_column(r, k);
        if (records) {
          json[k].add(cells);
        } else {
          engine[k].add(cells);
        }
      }
    }
  }
  for (size_t k = 0; k < unknown.size(); ++k) {
    const size_t j = unknown[k], col = static_cast<size_t>(cols[k]);
    if (records) {
      json_types_[j] = json[k].type();
      if (identity) learned_json_types().keep(*identity, col, json_types_[j]);
    } else {
      request_.types[j] = engine[k].type();
      if (identity) learned_engine_types().keep(*identity, col, request_.types[j]);
    }
  }
  schema_ = arrow_export::BatchSchema();
  for (const size_t j : columns_) {
    schema_.names.push_back(request_.names[j]);
    const ValueType t = !records            ? request_.types[j]
                        : request_.asked[j] ? *request_.asked[j]
                                            : arrow_export::json_array_type(json_types_[j]);
    schema_.formats.push_back(arrow_export::arrow_format(t));
  }
  typed_ = true;
}

std::optional<arrow_export::Batch> TableStream::batch_of(size_t k, pushdown::ScanStats& stats) const {
  const qcolumnar::QueryResult r = scan(runs_[k], request_.projection, true);
  pushdown::add_window(stats, r.stats);
  if (r.nrows == 0) return std::nullopt;
  if (request_.outputs.size() > r.projection.size()) throw IndexError("tuple index out of range");
  // A cell that does not fit the type the archive records: the record is wrong, and the
  // types given with the first batch cannot change.
  for (const size_t j : recorded_)
    if (const auto cell = arrow_export::unfit_cell(result_column(r, j), request_.types[j]))
      throw ValueError("damaged archive: the type it records for column '" + request_.names[j] + "' does not fit: " +
                       arrow_export::bad_cell_text(arrow_export::BadCell(arrow_export::BadCell::Why::not_value,
                                                                         std::string(*cell))));
  std::vector<arrow_export::Column> built;
  try {
    built = footer_.kind == readers::Kind::qjson
                ? build_record_columns(r, request_.asked, json_types_, request_.workers, arrow_export::MAX_STRING_CHUNK)
                : build_columns(r, request_.types, request_.workers, arrow_export::MAX_STRING_CHUNK);
  } catch (const arrow_export::BadCell& e) {
    throw ValueError(arrow_export::bad_cell_text(e));
  }
  arrow_export::Batch batch;
  batch.rows = static_cast<int64_t>(narrow(r.nrows));
  for (const size_t j : columns_) batch.columns.push_back(std::move(built[j]));
  return batch;
}

arrow_export::NextBatch TableStream::pass() {
  struct Cursor {
    std::shared_ptr<const TableStream> stream;
    size_t next = 0;
    pushdown::ScanStats stats;
  };
  auto cursor = std::make_shared<Cursor>();
  cursor->stream = shared_from_this();
  cursor->stats.total_groups = footer_.nrg;
  cursor->stats.total_block_bytes = blocks_len_;
  {
    // The blocks read to learn the types count in the figures of the pass they served.
    const std::lock_guard<std::mutex> lock(stats_mu_);
    cursor->stats.blocks_read = typing_reads_.blocks_read;
    cursor->stats.bytes_read = typing_reads_.bytes_read;
    typing_reads_ = pushdown::ScanStats();
  }
  return [cursor]() -> std::optional<arrow_export::Batch> {
    const TableStream& s = *cursor->stream;
    while (cursor->next < s.runs_.size()) {
      std::optional<arrow_export::Batch> batch = s.batch_of(cursor->next++, cursor->stats);
      if (batch) return batch;
    }
    if (cursor->next == s.runs_.size()) {
      ++cursor->next;  // counted once
      cursor->stats.groups_skipped = cursor->stats.total_groups - cursor->stats.groups_scanned;
      const std::lock_guard<std::mutex> lock(s.stats_mu_);
      s.stats_ = cursor->stats;
    }
    return std::nullopt;
  };
}

pushdown::ScanStats TableStream::stats() const {
  const std::lock_guard<std::mutex> lock(stats_mu_);
  return stats_;
}

uint64_t export_room() { return hard_budget() > PROGRAM_RESERVE ? hard_budget() - PROGRAM_RESERVE : 0; }

uint64_t TableStream::threads_need(uint64_t room) {
  if (!address_space_limited()) return 0;
  // Under an address-space limit the decode threads count what they map (a stack and an
  // allocator arena each), touched or not: at most a quarter of the room goes to them.
  const uint64_t fitting = std::max<uint64_t>(1, room / 4 / THREAD_OVERHEAD);
  request_.workers = static_cast<int64_t>(std::min<uint64_t>(std::max<int64_t>(1, request_.workers), fitting));
  const uint64_t threads = std::min<uint64_t>(static_cast<uint64_t>(request_.workers), jobs_);
  return threads >= 2 ? threads * THREAD_OVERHEAD : 0;
}

Route route_export(TableStream& s, Keeper keeper, uint64_t room) {
  const TableSizes& z = s.sizes();
  if (keeper == Keeper::groups) {
    const uint64_t threads = s.threads_need(room);
    room = room > threads ? room - threads : 0;
    if (room < z.fixed || s.columns() > 0 && s.most_a_group() > (room - z.fixed) / 2) return Route::refused;
    s.cut_groups();
    return Route::runs;
  }
  // A table of no column decodes no block.
  if (s.columns() == 0) return Route::whole;
  const uint64_t kept = keeper == Keeper::batches ? 0 : keeper == Keeper::table ? z.table() : 2 * z.table();
  // Read whole (on all the decode threads), the frame (a copy of the table) is made
  // beside the table.
  if (z.whole() + s.threads_need(UINT64_MAX) + (keeper == Keeper::frame ? z.table() : 0) <= room) return Route::whole;
  const uint64_t threads = s.threads_need(room);
  room = room > threads ? room - threads : 0;
  if (room < z.fixed + kept) return Route::refused;
  const uint64_t for_runs = keeper == Keeper::batches ? (room - z.fixed) / 2 : room - z.fixed - kept;
  return s.cut_runs(for_runs) ? Route::runs : Route::refused;
}

std::string export_refusal(const TableStream& s, Keeper keeper, const std::string& name, const std::string& into) {
  const TableSizes& z = s.sizes();
  std::string why;
  if (keeper == Keeper::batches || keeper == Keeper::groups) {
    why = "even a row group at a time it needs about " +
          budget_text(PROGRAM_RESERVE + z.fixed + 2 * s.most_a_group()) + ", counting " +
          budget_text(PROGRAM_RESERVE) + " for the program itself";
  } else {
    why = std::string("its table takes that much as Arrow arrays") +
          (keeper == Keeper::frame ? ", and the dataframe a copy of them" : "") +
          ": read fewer columns or rows, write it a row group at a time (qz7 arrow), or set a larger budget with " +
          MEMORY_BUDGET_VARIABLE;
    return not_enough_memory_text("read", name + " into " + (into.empty() ? "an Arrow table" : into), z.table(),
                                  hard_budget_text(), why);
  }
  why += " (set a larger budget with " + std::string(MEMORY_BUDGET_VARIABLE) + ")";
  return not_enough_memory_text("export", name, z.table(), hard_budget_text(), why);
}

}  // namespace qz7::duckdb

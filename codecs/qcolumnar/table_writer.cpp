#include "codecs/qcolumnar/table_writer.h"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>

#include "codecs/qcolumnar/block_codec.h"
#include "codecs/qcolumnar/bloom.h"
#include "codecs/qcolumnar/cells.h"
#include "framework/support/interrupt.h"
#include "framework/support/progress.h"
#include "framework/support/varint.h"
#include "framework/support/xz.h"
#include "framework/pushdown/engine_typing.h"

namespace qz7::qcolumnar {
TableWriter::TableWriter(std::vector<uint8_t> coltypes, const EncodeOptions& options, u128 total_blocks,
                         CellRule cells)
    : coltypes_(std::move(coltypes)), options_(options), cells_(cells), building_(coltypes_.size()) {
  const size_t ncols = coltypes_.size();
  if (cells_.csv_values) typings_.assign(ncols, arrow_export::EngineTyping(true));
  const size_t jobs_per_group = ncols * (options.zstd_only ? 1 : 2);
  const u128 total_jobs = total_blocks * (options.zstd_only ? 1 : 2);
  if (options.workers >= 2 && total_jobs >= 2 && ncols > 0) {
    const u128 threads = static_cast<u128>(options.workers) < total_jobs ? static_cast<u128>(options.workers) : total_jobs;
    pool_ = std::make_unique<WorkerPool>(static_cast<size_t>(threads));
    // Enough groups in flight to keep every thread busy while the next group fills.
    max_pending_ = (2 * static_cast<size_t>(threads) + jobs_per_group - 1) / jobs_per_group + 1;
    if (max_pending_ < 2) max_pending_ = 2;
  }
}

TableWriter::~TableWriter() {
  // Queued jobs still reference the pending groups: let them end first, those of an
  // encode that failed or was stopped at once.
  stopped_.store(true);
  if (pool_) pool_->shutdown();
}

void TableWriter::check_stop() {
  try {
    check_interrupt();
  } catch (...) {
    stopped_.store(true);
    throw;
  }
}

void TableWriter::await(std::future<void>& job) {
  while (job.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) check_stop();
  job.get();
}

void TableWriter::add_row(const std::vector<std::string_view>& cells) {
  for (size_t c = 0; c < building_.size(); ++c) {
    if (rows_in_group_) building_[c].push_back('\n');
    building_[c].append(cells[c]);
  }
  if (++rows_in_group_ == options_.row_group) flush();
}

void TableWriter::flush() {
  check_stop();
  const size_t ncols = building_.size();
  auto g = std::make_unique<Group>();
  g->payloads.resize(ncols);
  g->zonemaps.resize(ncols);
  std::vector<std::string_view> cells;
  std::deque<std::string> undone;  // values with doubled quotes made single
  std::string scratch;
  const bool skip_header = cells_.header && group_ == 0;
  for (size_t c = 0; c < ncols; ++c) {
    g->payloads[c].swap(building_[c]);
    building_[c].reserve(g->payloads[c].size());
    const uint8_t t = coltypes_[c];
    const bool filtered = options_.bloom && t == T_TEXT;
    if (t != T_INT && t != T_DEC && !filtered && typings_.empty()) continue;
    payload_cells(g->payloads[c], cells, cells_.records);
    if (skip_header) cells.erase(cells.begin());
    if (cells_.csv_values) {
      undone.clear();
      for (auto& cell : cells) {
        const std::string_view v = cell_value(cells_, cell, c + 1 == ncols, scratch);
        cell = v.data() == scratch.data() ? std::string_view(undone.emplace_back(scratch)) : v;
      }
    }
    // Every value is typed on its way, as a reader of the whole column would type it.
    if (!typings_.empty()) typings_[c].add(arrow_export::CellColumn{cells.data(), cells.size(), 1});
    if (t != T_INT && t != T_DEC && !filtered) continue;
    if (cells.empty() && t != T_TEXT) {
      // A group of the header row alone: no value can match.
      if (t == T_INT) {
        put_signed_varint(g->zonemaps[c], INT64_MAX);
        put_signed_varint(g->zonemaps[c], INT64_MIN);
      } else {
        const double bounds[2] = {HUGE_VAL, -HUGE_VAL};
        g->zonemaps[c].append(reinterpret_cast<const char*>(bounds), sizeof bounds);
      }
      continue;
    }
    try {
      encode_zonemap(t, cells, g->zonemaps[c]);
    } catch (const ValueError&) {
      throw CellTypeMismatch("qcolumnar: a cell does not read as its column's type");
    }
    if (filtered && append_bloom_entry(bloom_body_, group_, c, cells)) ++nfilters_;
  }
  rows_in_group_ = 0;
  ++group_;
  if (!pool_) {
    compress_now(*g);
    pending_.push_back(std::move(g));
    write_oldest();
    return;
  }
  Group& grp = *g;
  grp.xz.resize(ncols);
  grp.zstd.resize(ncols);
  grp.zstd_ok.assign(ncols, 0);
  grp.left = std::make_unique<std::atomic<int>[]>(ncols);
  for (size_t c = 0; c < ncols; ++c) grp.left[c] = options_.zstd_only ? 1 : 2;
  const bool zstd_only = options_.zstd_only;
  const uint32_t preset = options_.preset;
  // Each block done reports its bytes where the rows' encode does.
  progress::Part* part = progress::current();
  pending_.push_back(std::move(g));
  // The largest blocks first, each block's slower zstd candidate before its xz one, so
  // the longest jobs do not start last.
  std::vector<size_t> order(ncols);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&grp](size_t a, size_t b) { return grp.payloads[a].size() > grp.payloads[b].size(); });
  // Futures in column order (a column's xz job before its zstd job), whatever the order
  // the jobs start in, so the first failure is the same as on one thread.
  const size_t per_column = zstd_only ? 1 : 2;
  grp.jobs.resize(per_column * ncols);
  for (const size_t c : order) {
    grp.jobs[per_column * (c + 1) - 1] = pool_->submit([this, &grp, c, zstd_only, part] {
      if (past_limit_.load(std::memory_order_relaxed) || stopped_.load(std::memory_order_relaxed)) return;
      std::optional<CancelScope> called_off;
      if (std::this_thread::get_id() != owner_) called_off.emplace(&stopped_);
      thread_local ZstdEncoder zstd;  // one context per pool thread, kept from block to block
      if (zstd_only) {
        grp.zstd[c] = zstd_block_payload(grp.payloads[c], &zstd);
        grp.zstd_ok[c] = 1;
      } else if (std::optional<std::string> z = zstd_candidate(grp.payloads[c], &zstd)) {
        // A zstd failure only matters when there is no xz block.
        grp.zstd[c] = std::move(*z);
        grp.zstd_ok[c] = 1;
      }
      job_done(grp, c, part);
    });
    if (!zstd_only)
      grp.jobs[2 * c] = pool_->submit([this, &grp, c, preset, part] {
        if (past_limit_.load(std::memory_order_relaxed) || stopped_.load(std::memory_order_relaxed)) return;
        // On a thread of the pool, the compression ends at its next check once the
        // encode stops (a job the pool runs on the caller's thread keeps its scope).
        std::optional<CancelScope> called_off;
        if (std::this_thread::get_id() != owner_) called_off.emplace(&stopped_);
        // One encoder per pool thread, its tables kept from block to block (the same
        // bytes as a fresh encoder's, without mapping and clearing them anew).
        thread_local XzEncoder xz;
        try {
          grp.xz[c] = xz.compress(grp.payloads[c], preset, options_.blocks_limit ? &past_limit_ : nullptr);
        } catch (const Cancelled&) {
          return;  // past the limit or stopped: the encode gives up
        }
        job_done(grp, c, part);
      });
  }
  while (pending_.size() > max_pending_) write_oldest();
}

void TableWriter::compress_now(Group& g) {
  g.xz.resize(g.payloads.size());
  for (size_t c = 0; c < g.payloads.size(); ++c) {
    {
      progress::Scope quiet(nullptr);  // its two candidates count once, as the block
      g.xz[c] = block_compress(g.payloads[c], options_.preset, options_.zstd_only);
    }
    progress::advance(g.payloads[c].size());
    count_block(g.xz[c].size());
    if (past_limit_.load()) throw BlocksPastLimit("qcolumnar: the blocks passed the limit");
  }
}

void TableWriter::count_block(uint64_t size) {
  if (!options_.blocks_limit) return;
  if (written_.fetch_add(size) + size > options_.blocks_limit->load()) past_limit_.store(true);
}

void TableWriter::job_done(Group& g, size_t c, progress::Part* part) {
  if (g.left[c].fetch_sub(1) != 1) return;
  progress::advance(part, g.payloads[c].size());
  if (!options_.blocks_limit) return;
  size_t chosen = g.xz[c].size();
  if (options_.zstd_only || (g.zstd_ok[c] && g.zstd[c].size() < chosen)) chosen = g.zstd[c].size();
  count_block(1 + chosen);
}

void TableWriter::write_oldest() {
  Group& g = *pending_.front();
  for (auto& job : g.jobs) await(job);  // rethrows the first failure in column order
  // A job called off on the caller's own thread left its block unmade.
  check_stop();
  if (past_limit_.load()) throw BlocksPastLimit("qcolumnar: the blocks passed the limit");
  for (size_t c = 0; c < g.payloads.size(); ++c) {
    std::string block;
    if (!pool_) {
      block = std::move(g.xz[c]);  // already tagged by block_compress
    } else if (options_.zstd_only) {
      block = tag_block(B_BLK_ZSTD, g.zstd[c]);
    } else if (g.zstd_ok[c] && g.zstd[c].size() < g.xz[c].size()) {
      block = tag_block(B_BLK_ZSTD, g.zstd[c]);
    } else {
      block = tag_block(B_BLK_XZ, g.xz[c]);
    }
    put_varint(index, static_cast<uint64_t>(block.size()));
    index.append(g.zonemaps[c]);
    if (options_.block_sink) {
      options_.block_sink(block);
    } else {
      blocks.append(block);
    }
  }
  pending_.pop_front();
}

void TableWriter::finish() {
  if (rows_in_group_ > 0) flush();
  while (!pending_.empty()) write_oldest();
  if (typings_.empty()) return;
  std::vector<arrow_export::RecordedColumn> columns;
  columns.reserve(typings_.size());
  for (const arrow_export::EngineTyping& typing : typings_) columns.push_back(arrow_export::recorded_column(typing));
  index.append(arrow_export::write_recorded_columns(columns));
}

std::string TableWriter::bloom_stream() const { return finish_bloom_stream(bloom_body_, nfilters_); }

}  // namespace qz7::qcolumnar

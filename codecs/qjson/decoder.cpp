/*
 * Rebuilds the text of a queryable NDJSON archive from its streams: each output line is either the
 * next verbatim line or a structured line woven from template segments and one cell per column, as
 * its row mode says. The read_ methods parse template, index and tails first, and both ways of
 * decoding rest on them. In one way decode_blocks inflates every block, plan computes the exact
 * output size and write fills a buffer of that size. In the other, decode_pieces works alone,
 * holding one row group at a time and emitting the text in pieces.
 */
#include "codecs/qjson/decoder.h"

#include <atomic>
#include <cstring>
#include <exception>

#include "codecs/qcolumnar/block_codec.h"
#include "codecs/qcolumnar/worker_pool.h"
#include "framework/support/errors.h"
#include "framework/support/interrupt.h"
#include "framework/support/progress.h"

namespace qz7::qjson {
namespace {

// Callers add one to get the number of items, so an empty payload counts as one empty cell, which
// is also what next_item yields for it.
uint64_t count_newlines(std::string_view s) {
  uint64_t n = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))))) {
    ++n;
    ++p;
  }
  return n;
}

// The next "\n"-separated item of a text list at cursor (moved past it and its "\n").
inline std::string_view next_item(const char*& cursor, const char* end) {
  // A list that ends in a newline has a last, empty item: "a\n" gives "a", then "". Past the last
  // item the result stays empty with no error, so callers must bound the number of calls
  // themselves.
  const char* nl = static_cast<const char*>(std::memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
  const char* stop = nl ? nl : end;
  std::string_view item(cursor, static_cast<size_t>(stop - cursor));
  cursor = nl ? nl + 1 : end;
  return item;
}

[[noreturn]] void too_large() { throw ValueError("qjson: decoded output exceeds the container ceiling"); }

}  // namespace

Decoder::Decoder(std::string_view meta) : meta_(parse_meta(meta)) {}

void Decoder::read_template(std::string_view templ) { segments_ = parse_texts(templ); }

void Decoder::read_index(std::string_view index) {
  entries_ = parse_index(index, meta_.nrg, meta_.ncols, meta_.coltypes);
}

void Decoder::read_tails(std::string_view tails) {
  if (!tails.empty()) tails_ = parse_texts(tails);
}

// Mode 1 takes the template's own last segment, mode 2 + k takes tail k, and null means a verbatim
// line. With three tails, modes 2 to 4 are structured while 0 and 5 are verbatim. plan and
// decode_pieces repeat this test, and all of them must agree.
const std::string_view* Decoder::last_segment(unsigned char mode) const {
  if (mode == 1) return &segments_[ncols_];
  if (mode >= 2 && mode - 2u < tails_.size()) return &tails_[mode - 2u];
  return nullptr;
}

void Decoder::decode_blocks(std::string_view blocks, int64_t workers, uint64_t max_block_out, uint64_t max_output) {
  const std::vector<IndexEntry>& entries = entries_;
  if (entries.empty()) return;  // no columns or no groups: no structured line
  ncols_ = static_cast<size_t>(meta_.ncols);  // entries exist: bounded by the index size
  // Entries run group by group, columns ascending, so column c of group g is at g * ncols_ + c
  // here and in payloads_.
  const size_t nrg = entries.size() / ncols_;

  payloads_.resize(entries.size());
  std::vector<std::exception_ptr> failures(entries.size());
  const u128 payload_limit = static_cast<u128>(max_output) * 2;
  std::atomic<uint64_t> payload_total{0};
  progress::Part* part = progress::current();  // the workers report where the caller does
  qcolumnar::parallel_for(workers > 0 ? static_cast<size_t>(workers) : 1, entries.size(), [&](size_t i) {
    try {
      // Checked before each block against the blocks already finished, so the total may pass the
      // limit by those still being decoded.
      if (payload_total.load() > payload_limit) too_large();
      payloads_[i] = qcolumnar::block_decompress(qcolumnar::block_range(blocks, entries[i]), max_block_out);
      payload_total += payloads_[i].size();
      progress::advance(part, static_cast<uint64_t>(entries[i].clen));
    } catch (...) {
      // Kept per block instead of thrown, so that the loop below reports the first failure in
      // group order, whatever order the threads finish in.
      failures[i] = std::current_exception();
    }
  });

  group_rows_.resize(nrg);
  for (size_t g = 0; g < nrg; ++g) {
    for (size_t c = 0; c < ncols_; ++c)
      if (failures[g * ncols_ + c]) std::rethrow_exception(failures[g * ncols_ + c]);
    const uint64_t n = count_newlines(payloads_[g * ncols_]) + 1;
    for (size_t c = 1; c < ncols_; ++c)
      if (count_newlines(payloads_[g * ncols_ + c]) + 1 != n)
        throw ValueError("qjson: inconsistent cell counts within a row group");
    // One segment goes before each cell and one after the last; write indexes them without a check
    // of its own.
    if (segments_.size() < ncols_ + 1) throw IndexError("list index out of range");
    group_rows_[g] = n;
    structured_ += n;
  }
  // The fixed bytes of one structured line that ends in the template's last segment; plan corrects
  // the lines that end in a tail.
  for (size_t c = 0; c <= ncols_; ++c) segment_bytes_ += segments_[c].size();
}

uint64_t Decoder::plan(std::string_view verbatim, std::string_view row_modes, uint64_t max_output) {
  // Only views are kept, so the bytes of both streams must outlive write.
  verbatim_ = verbatim;
  row_modes_ = row_modes;
  const uint64_t verbatim_lines = count_newlines(verbatim) + 1;
  uint64_t take_structured = 0, take_verbatim = 0;
  u128 other_ends = 0;  // bytes of the variant last segments, less the template's
  for (unsigned char mode : row_modes) {
    if (mode == 1 || (mode >= 2 && mode - 2u < tails_.size())) {
      if (++take_structured > structured_) throw IndexError("list index out of range");
      if (mode >= 2) other_ends += tails_[mode - 2u].size();
    } else if (++take_verbatim > verbatim_lines) {
      throw IndexError("list index out of range");
    }
  }
  // Sizes in 128 bits: segment bytes times lines can pass 2^64 on a crafted set.
  u128 size = row_modes.empty() ? 0 : row_modes.size() - 1;
  // Newlines stand between lines, with one more at the end when trailing is set: three row modes
  // give two, or three with it.
  if (meta_.trailing) ++size;
  // With segments of 10 bytes in all, the last of 2, and one tail of 5, modes 1 and 2 give 10 * 2
  // + 5, less the 2 replaced: 23 bytes.
  size += static_cast<u128>(segment_bytes_) * take_structured + other_ends;
  // Structured lines exist, so the template's last segment does: each variant line
  // replaces it.
  for (unsigned char mode : row_modes)
    if (mode >= 2 && mode - 2u < tails_.size()) size -= segments_[ncols_].size();
  // Cell bytes of the first take_structured lines: whole groups by their payload
  // sizes, the group cut short cell by cell.
  uint64_t left = take_structured;
  for (size_t g = 0; g < group_rows_.size() && left > 0; ++g) {
    const uint64_t n = group_rows_[g];
    for (size_t c = 0; c < ncols_; ++c) {
      const std::string& payload = payloads_[g * ncols_ + c];
      if (left >= n) {
        // The n - 1 separators are not output: "ab\nc\n" is 5 bytes and 3 cells, so it adds 3.
        size += payload.size() - (n - 1);
      } else {
        const char* cur = payload.data();
        const char* end = cur + payload.size();
        for (uint64_t r = 0; r < left; ++r) size += next_item(cur, end).size();
      }
    }
    left -= left >= n ? n : left;
    if (size > max_output) too_large();
  }
  if (take_verbatim == verbatim_lines) {
    size += verbatim.size() - (verbatim_lines - 1);
  } else {
    const char* cur = verbatim.data();
    const char* end = cur + verbatim.size();
    for (uint64_t r = 0; r < take_verbatim; ++r) size += next_item(cur, end).size();
  }
  if (size > max_output) too_large();
  return static_cast<uint64_t>(size);
}

// Checks no bounds: plan must have succeeded first, and out must have room for the size it
// returned.
void Decoder::write(char* out) const {
  auto put = [&out](std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    out += s.size();
  };
  std::vector<const char*> cursor(ncols_), end(ncols_);
  size_t group = 0;
  uint64_t row_in_group = 0;
  auto enter_group = [&](size_t g) {
    for (size_t c = 0; c < ncols_; ++c) {
      const std::string& payload = payloads_[g * ncols_ + c];
      cursor[c] = payload.data();
      end[c] = payload.data() + payload.size();
    }
  };
  if (!group_rows_.empty()) enter_group(0);
  const char* vcur = verbatim_.data();
  const char* vend = vcur + verbatim_.size();
  bool first = true;
  StopCheck stop;
  for (unsigned char mode : row_modes_) {
    stop();
    if (!first) *out++ = '\n';
    first = false;
    const std::string_view* last = last_segment(mode);
    if (!last) {
      put(next_item(vcur, vend));
      continue;
    }
    // The next group is entered only when a structured line needs it, so the end of the last group
    // leads nowhere; plan has already refused more structured lines than the groups hold.
    while (row_in_group == group_rows_[group]) {
      enter_group(++group);
      row_in_group = 0;
    }
    for (size_t c = 0; c < ncols_; ++c) {
      put(segments_[c]);
      put(next_item(cursor[c], end[c]));
    }
    put(*last);
    ++row_in_group;
  }
  if (meta_.trailing) *out++ = '\n';
}

// Counts are checked as the lines are reached, not ahead as in plan, so an error can come after
// some pieces have been emitted.
void Decoder::decode_pieces(const qcolumnar::BlockReader& read, std::string_view verbatim,
                            std::string_view row_modes, uint64_t max_block_out, const qcolumnar::PieceSink& emit,
                            size_t piece) {
  ncols_ = entries_.empty() ? 0 : static_cast<size_t>(meta_.ncols);
  const size_t groups = ncols_ == 0 ? 0 : entries_.size() / ncols_;
  if (groups > 0 && segments_.size() < ncols_ + 1) throw IndexError("list index out of range");
  std::vector<std::string> payloads(ncols_);
  std::vector<const char*> cursor(ncols_), end(ncols_);
  size_t next_group = 0;
  uint64_t left_in_group = 0;
  auto load_group = [&] {
    if (next_group >= groups) throw IndexError("list index out of range");
    uint64_t rows = 0;
    for (size_t c = 0; c < ncols_; ++c) {
      const IndexEntry& e = entries_[next_group * ncols_ + c];
      // The index holds 128-bit ranges while the reader is given 64-bit ones; without this test
      // the casts would silently cut them.
      if (e.off > UINT64_MAX || e.clen > UINT64_MAX) throw ValueError("qjson: block range out of range");
      payloads[c] = qcolumnar::block_decompress(read(static_cast<uint64_t>(e.off), static_cast<uint64_t>(e.clen)),
                                                max_block_out);
      progress::advance(static_cast<uint64_t>(e.clen));
      const uint64_t n = count_newlines(payloads[c]) + 1;
      if (c == 0) rows = n;
      else if (n != rows) throw ValueError("qjson: inconsistent cell counts within a row group");
      // Set only after the payload is replaced, since the new one may lie in another buffer.
      cursor[c] = payloads[c].data();
      end[c] = payloads[c].data() + payloads[c].size();
    }
    left_in_group = rows;
    ++next_group;
  };
  uint64_t verbatim_left = count_newlines(verbatim) + 1;
  const char* vcur = verbatim.data();
  const char* vend = vcur + verbatim.size();
  std::string out;
  // A line is appended whole before the size is tested, so out can pass piece; the slack spares a
  // reallocation for ordinary lines.
  out.reserve(piece + (size_t{1} << 16));
  bool first = true;
  StopCheck stop;
  for (unsigned char mode : row_modes) {
    stop();
    // The newline goes before a line, so a piece ends without one and the next piece begins with
    // it.
    if (!first) out.push_back('\n');
    first = false;
    const bool structured = mode == 1 || (mode >= 2 && mode - 2u < tails_.size());
    if (!structured) {
      if (verbatim_left-- == 0) throw IndexError("list index out of range");
      out.append(next_item(vcur, vend));
    } else {
      while (left_in_group == 0) load_group();
      const std::string_view* last = last_segment(mode);
      for (size_t c = 0; c < ncols_; ++c) {
        out.append(segments_[c]);
        out.append(next_item(cursor[c], end[c]));
      }
      out.append(*last);
      --left_in_group;
    }
    if (out.size() >= piece) {
      emit(out);
      out.clear();
    }
  }
  if (meta_.trailing) out.push_back('\n');
  // The last piece may be shorter than piece, and with no lines and no trailing newline nothing is
  // emitted.
  if (!out.empty()) emit(out);
}

}  // namespace qz7::qjson

/*
 * Splits the lines into a table, lets the planner pick a coding and an order for the columns, then
 * serializes them in one pass. Each column appends to up to four buffers: text, side information,
 * vocabulary ids and numeric codes. These buffers carry no column markers, so the decoder must
 * walk the columns in the same order. Descriptors get their quote mode during that pass, which is
 * why the head of "meta" is written after it, followed by the side bytes.
 */
#include "columnar_encoder.h"

#include <lzma.h>

#include "codecs/columnar/column_planner.h"
#include "codecs/columnar/layout.h"
#include "codecs/columnar/table_split.h"
#include "framework/support/interrupt.h"
#include "framework/support/text_list.h"
#include "framework/support/varint.h"

namespace qz7::columnar {

namespace {

// Most significant byte first, as ByteReader::fixed reads it: 258 with width 2 gives the bytes 1,
// 2. Bits above width bytes are dropped, so the planned width must hold every code.
void put_fixed(std::string& out, uint64_t v, unsigned width) {
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Positions as a count and the gaps between them.
void put_positions(std::string& out, const std::vector<uint32_t>& positions) {
  put_varint(out, uint64_t{positions.size()});
  uint64_t next = 0;
  // Positions must strictly ascend, or the subtraction wraps. Positions 2, 3, 7 are written as
  // count 3 and gaps 2, 0, 3.
  for (uint32_t p : positions) {
    put_varint(out, p - next);
    next = uint64_t{p} + 1;
  }
}

QuoteMode quote_mode(const TableColumn& col, std::vector<uint32_t>& listed) {
  const size_t q = col.quoted.size(), n = col.cells.size();
  if (q == 0) return QuoteMode::none;
  // Stores the shorter side: of 10 cells, 5 quoted ones are listed as they are, while with 6 the 4
  // unquoted ones are listed.
  if (q * 2 <= n) {
    listed = col.quoted;
    return QuoteMode::listed;
  }
  size_t k = 0;
  // One cursor k over the quoted positions is enough because they ascend. listed must arrive
  // empty, since this loop only appends.
  for (uint32_t i = 0; i < n; ++i) {
    if (k < q && col.quoted[k] == i) {
      ++k;
    } else {
      listed.push_back(i);
    }
  }
  return QuoteMode::all_but_listed;
}

}  // namespace

EncodedTable encode_table(const std::vector<std::string_view>& lines, bool trailing_nl, char delimiter,
                          bool quote_aware) {
  // Done before the split and the flags, so both see the same mode.
  if (delimiter == '"') quote_aware = false;
  Table t;
  split_table(lines, delimiter, quote_aware, t);
  TablePlan plan = plan_table(t);

  Meta meta;
  meta.delimiter = delimiter;
  meta.flags = static_cast<uint8_t>((quote_aware ? kFlagQuoteAware : 0) | (trailing_nl ? kFlagTrailingNl : 0) |
                                    (t.cr_default ? kFlagCrDefault : 0));
  meta.lines = lines.size();
  // Size and CRC-32 of the covered bytes: the lines joined by "\n", "\n" at the end when trailing_nl.
  uint32_t crc = 0;
  uint64_t size = 0;
  StopCheck stop;
  for (size_t i = 0; i < lines.size(); ++i) {
    stop();
    // The separator goes in front of every line but the first, so the checksum covers the joined
    // text without building it.
    if (i) crc = lzma_crc32(reinterpret_cast<const uint8_t*>("\n"), 1, crc);
    crc = lzma_crc32(reinterpret_cast<const uint8_t*>(lines[i].data()), lines[i].size(), crc);
    size += lines[i].size() + (i ? 1 : 0);
  }
  if (trailing_nl) {
    crc = lzma_crc32(reinterpret_cast<const uint8_t*>("\n"), 1, crc);
    ++size;
  }
  meta.size = size;
  meta.crc = crc;
  meta.usual_cells = t.usual_cells;
  meta.columns = t.columns.size();

  // Side information, written after the column descriptors.
  std::string side, ids, nums;
  put_coverage(side, std::vector<uint32_t>(t.line_codes.begin(), t.line_codes.end()), true);
  for (uint32_t n : t.ragged) put_varint(side, uint64_t{n});

  TextListWriter text;
  for (std::string_view v : t.verbatim) text.add(v);
  size_t verbatim_cells = 0;
  for (uint32_t c : plan.order) {
    ColumnPlan& col = plan.columns[c];
    ColumnDescriptor& s = col.desc;
    std::vector<uint32_t> listed;
    s.quotes = quote_mode(t.columns[c], listed);
    // With no quoted cells nothing is written; the descriptor's quote byte tells the reader so.
    if (s.quotes != QuoteMode::none) put_positions(side, listed);
    switch (s.kind) {
      case Kind::plain:
        for (std::string_view cell : t.columns[c].cells) {
          stop();
          text.add(cell);
        }
        break;
      case Kind::vocab:
        // Items go out in stored order, which need not be id order.
        for (uint32_t id : col.stored_order) text.add(col.vocab.distinct[id]);
        for (uint64_t code : col.codes) {
          stop();
          put_varint(ids, code);
        }
        break;
      default:
        for (std::string_view cell : col.numeric.verbatim) text.add(cell);
        verbatim_cells += col.numeric.verbatim.size();
        if (s.forms) put_coverage(side, col.numeric.forms, false);
        for (uint64_t code : col.codes) {
          stop();
          if (s.width) {
            put_fixed(nums, code, s.width);
          } else {
            put_varint(nums, code);
          }
        }
        break;
    }
    meta.descriptors.push_back(s);
  }

  EncodedTable out;
  std::string& meta_bytes = out.streams.put(kMeta);
  write_meta(meta_bytes, meta);
  meta_bytes += side;
  // An empty buffer gets no stream, since a missing one reads as empty. The others are moved from
  // and must not be used afterwards.
  auto put_nonempty = [&](const char* name, std::string& bytes) {
    if (!bytes.empty()) out.streams.put(name, std::move(bytes));
  };
  put_nonempty(kText, text.bytes());
  put_nonempty(kIds, ids);
  put_nonempty(kNums, nums);

  out.stats["lines"] = static_cast<long long>(lines.size());
  out.stats["rows"] = static_cast<long long>(t.row_cells.size());
  out.stats["columns"] = static_cast<long long>(t.columns.size());
  out.stats["verbatim_lines"] = static_cast<long long>(t.verbatim.size());
  out.stats["verbatim_cells"] = static_cast<long long>(verbatim_cells);
  return out;
}

}  // namespace qz7::columnar

/*
 * Tells a page what it needs to know about a queryable archive: its field names, the records to
 * show, which columns hold JSON texts, and whether something keeps the page from reading it. The
 * kind is recognised first from the leading bytes; the functions that need more then unpack the
 * streams they use and parse a footer from them. Nothing is cached, so each such call unpacks
 * again. An archive of an unsuitable kind gives an empty or negative answer, not an exception.
 */
#include "apps/page/archive_fields.h"

#include <algorithm>

#include "codecs/json_common/json_values.h"
#include "codecs/qjson/layout.h"
#include "framework/container/directory.h"
#include "framework/container/directory_check.h"
#include "framework/container/integrity.h"
#include "framework/container/format.h"
#include "framework/support/errors.h"
#include "readers/common/footer.h"

namespace qz7::page {

namespace {

// The streams of a queryable container that the page's names and records come from.
struct Streams {
  // Owned copies of the unpacked bytes; a stream the archive does not hold stays empty.
  std::string meta, paths, verbatim, row_modes, index, blocks, template_stream;
};

Streams unpacked(std::string_view archive) {
  namespace c = qz7::container;
  Streams s;
  // The directory is checked before anything is unpacked, on the archive without its integrity
  // part. The 5 below is the position after the four magic bytes and the kind byte.
  c::check_directory(c::split_integrity(archive).core);
  c::unpack_each(archive, 5, c::MAX_BACKEND_OUT, [&](std::string_view name, std::string&& data) {
    if (name == "meta") s.meta = std::move(data);
    if (name == "paths") s.paths = std::move(data);
    if (name == "verbatim") s.verbatim = std::move(data);
    if (name == "row_modes") s.row_modes = std::move(data);
    if (name == "index") s.index = std::move(data);
    if (name == "blocks") s.blocks = std::move(data);
    if (name == "template") s.template_stream = std::move(data);
  });
  return s;
}

// The kind of a queryable container, or nullopt for any other.
std::optional<readers::Kind> kind_of(std::string_view archive) {
  namespace c = qz7::container;
  if (archive.size() < 5 || archive.substr(0, 4) != c::MAGIC) return std::nullopt;
  // The cast to uint8_t comes first because a plain char may be signed, which would make an id
  // above 127 negative.
  const int id = static_cast<uint8_t>(archive[4]);
  if (id == c::domain_named("qjson")->id) return readers::Kind::qjson;
  if (id == c::domain_named("qcolumnar")->id) return readers::Kind::qcolumnar;
  return std::nullopt;
}

// block is a local whose address is passed on, so it has to live until parse_footer returns.
readers::Footer footer_of(readers::Kind kind, const Streams& s) {
  const readers::BlockBytes block = readers::blocks_in(s.blocks);
  return readers::parse_footer(kind, s.meta, s.index, s.verbatim, s.row_modes, &block, uint64_t{1} << 32,
                               s.template_stream);
}

// Per column of f (its names, or its stored columns), whether its values are JSON texts.
std::vector<char> json_texts_of(const readers::Footer& f, const Streams& s) {
  readers::QueryStreams streams;
  streams.index = s.index;
  streams.blocks = s.blocks;
  std::vector<char> out(readers::columns(f), 0);
  for (size_t c = 0; c < out.size(); ++c) out[c] = readers::json_text_column(f, streams, c, uint64_t{1} << 32);
  return out;
}

}  // namespace

std::vector<std::string> ndjson_field_names(std::string_view archive) {
  if (kind_of(archive) != readers::Kind::qjson) return {};
  const Streams s = unpacked(archive);
  // The columns of the records when they are read, else the stored columns'.
  const std::vector<std::string> names = footer_of(readers::Kind::qjson, s).names;
  // The names come from the footer when it has them; otherwise they are worked out from the meta
  // and paths streams.
  return names.empty() ? qjson::record_names(qjson::parse_meta(s.meta), s.paths) : names;
}

std::optional<PageRecords> verbatim_records(std::string_view archive) {
  const std::optional<readers::Kind> kind = kind_of(archive);
  if (!kind) return std::nullopt;
  const Streams s = unpacked(archive);
  const readers::Footer f = footer_of(*kind, s);
  const auto& records = f.records;
  // nullopt therefore has two causes: an archive of another kind, or a footer that carries no
  // records.
  if (!records) return std::nullopt;
  PageRecords out;
  out.unread = records->unread;
  // A header line counts as record 0 of a table but is no data row, so the numbers reported move
  // down by one. Absorbed records 0, 3 and 7 become 2 and 6 with a header, and stay as they are
  // without one.
  const bool header = *kind == readers::Kind::qcolumnar && f.cells.header;
  for (const uint64_t k : records->absorbed)
    if (!(header && k == 0)) out.absorbed.push_back(header ? k - 1 : k);
  // The page's columns: the records' (Footer::names), or the stored ones.
  const size_t width = f.names.empty() ? records->width : f.names.size();
  // The extra columns come after the stored ones. With a width of 5 and 2 extras, columns 0 to 2
  // are stored, and 3 and 4 are reported as -1. The list is left empty when each page column is
  // simply the stored column of the same number.
  const size_t nstored = records->width - records->extra.size();
  if (!f.stored.empty() || width > nstored)
    for (size_t c = 0; c < width; ++c) {
      const size_t at = f.stored.empty() ? c : f.stored[c];
      out.stored.push_back(at < nstored ? static_cast<int64_t>(at) : -1);
    }
  // A key whose object the table's shape holds, where the records hold another value or
  // nothing inside it, has values that the page's decoder would have to make of several
  // stored columns, or of none.
  if (!records->objects.empty()) {
    // Only the first such column is named, since one is enough to refuse the page.
    const size_t column = records->objects.front().column;
    const auto stored = std::find(f.stored.begin(), f.stored.end(), column);
    // Turns the column number into its place among the page's columns. A column not found in
    // f.stored gives f.stored.size(), and the bound on f.names below then yields an empty name
    // instead of reading past the end.
    const size_t at = f.stored.empty() ? column : static_cast<size_t>(stored - f.stored.begin());
    // The binary search relies on empty_objects being in ascending order.
    const bool empty = std::binary_search(f.empty_objects.begin(), f.empty_objects.end(), at);
    throw ValueError("the page cannot show column '" + (at < f.names.size() ? f.names[at] : std::string()) +
                     (empty ? "': its object is empty in every record that holds one"
                            : "': it holds an object in most records and another value in others") +
                     "; query the archive (qz7 sql, qz7_duckdb) instead");
  }
  // The values of a column of JSON texts are shown as DuckDB's JSON type writes them.
  const std::vector<char> json_texts = records->json ? json_texts_of(f, s) : std::vector<char>();
  std::string scratch;
  for (size_t k = 0; k < records->size(); ++k) {
    out.places.push_back(records->rows_before(k, header));
    std::vector<std::string>& row = out.rows.emplace_back();
    for (size_t c = 0; c < width; ++c) {
      const size_t column = f.stored.empty() ? c : f.stored[c];
      const std::string_view cell = records->cell(k, column);
      // One buffer serves all the cells: each result is copied into the row before the next cell
      // clears it.
      scratch.clear();
      // A cell takes one of three forms. A non-null value in a column of JSON texts is rewritten
      // by append_engine_json; if that returns false, or the value is null, it goes through
      // json_value like other JSON cells. Cells of a table that is not JSON are copied as they
      // are, json_texts being empty for them.
      if (c < json_texts.size() && json_texts[c] && json::json_kind(cell) != json::JsonKind::null &&
          json::append_engine_json(scratch, json::json_text(cell))) {
        row.emplace_back(scratch);
      } else {
        row.emplace_back(records->json ? json::json_value(cell, scratch) : cell);
      }
    }
  }
  return out;
}

std::vector<char> json_text_columns(std::string_view archive) {
  if (kind_of(archive) != readers::Kind::qjson) return {};
  const Streams s = unpacked(archive);
  return json_texts_of(footer_of(readers::Kind::qjson, s), s);
}

bool ndjson_archive(std::string_view archive) { return kind_of(archive) == readers::Kind::qjson; }

// Returns the first obstacle found, or nullopt when there is none. The stream backends are tested
// from the directory alone, so an archive with another backend is turned away before the cost of
// unpacking.
std::optional<PageGap> page_gap(std::string_view archive) {
  namespace c = qz7::container;
  const std::optional<readers::Kind> kind = kind_of(archive);
  if (!kind) return PageGap::not_queryable;
  uint64_t end = 0;
  for (const c::StreamRef& ref : c::directory_refs(archive, 5, end))
    if (ref.backend != c::B_ZSTD && ref.backend != c::B_STORED) return PageGap::xz_streams;
  const Streams s = unpacked(archive);
  if (*kind == readers::Kind::qcolumnar) {
    const qcolumnar::CellRule cells = qcolumnar::parse_meta(s.meta).cells;
    // Cells that follow CSV value rules but were split without regard to quotes are reported as a
    // gap of their own; this applies to tables only.
    if (cells.csv_values && !cells.quotes) return PageGap::plain_split;
  }
  // The byte at each entry's offset tells how that block is compressed. The offset is compared
  // with the size first, so an entry at 100 in a stream of 100 bytes is never used as an index and
  // gives the same answer as a block of another backend.
  for (const qcolumnar::IndexEntry& e : readers::parse_footer(*kind, s.meta, s.index).entries)
    if (e.off >= s.blocks.size() || static_cast<uint8_t>(s.blocks[static_cast<size_t>(e.off)]) != qcolumnar::B_BLK_ZSTD)
      return PageGap::xz_blocks;
  return std::nullopt;
}

}  // namespace qz7::page

#include "apps/page/archive_fields.h"

#include "codecs/json_common/json_values.h"
#include "codecs/qjson/layout.h"
#include "framework/container/directory.h"
#include "framework/container/directory_check.h"
#include "framework/container/integrity.h"
#include "framework/container/format.h"
#include "readers/common/footer.h"

namespace qz7::page {

namespace {

// The streams of a queryable container that the page's names and records come from.
struct Streams {
  std::string meta, paths, verbatim, row_modes, index, blocks;
};

Streams unpacked(std::string_view archive) {
  namespace c = qz7::container;
  Streams s;
  c::check_directory(c::split_integrity(archive).core);
  c::unpack_each(archive, 5, c::MAX_BACKEND_OUT, [&](std::string_view name, std::string&& data) {
    if (name == "meta") s.meta = std::move(data);
    if (name == "paths") s.paths = std::move(data);
    if (name == "verbatim") s.verbatim = std::move(data);
    if (name == "row_modes") s.row_modes = std::move(data);
    if (name == "index") s.index = std::move(data);
    if (name == "blocks") s.blocks = std::move(data);
  });
  return s;
}

// The kind of a queryable container, or nullopt for any other.
std::optional<readers::Kind> kind_of(std::string_view archive) {
  namespace c = qz7::container;
  if (archive.size() < 5 || archive.substr(0, 4) != c::MAGIC) return std::nullopt;
  const int id = static_cast<uint8_t>(archive[4]);
  if (id == c::domain_named("qjson")->id) return readers::Kind::qjson;
  if (id == c::domain_named("qcolumnar")->id) return readers::Kind::qcolumnar;
  return std::nullopt;
}

readers::Footer footer_of(readers::Kind kind, const Streams& s) {
  const readers::BlockBytes block = readers::blocks_in(s.blocks);
  return readers::parse_footer(kind, s.meta, s.index, s.verbatim, s.row_modes, &block);
}

}  // namespace

std::vector<std::string> ndjson_field_names(std::string_view archive) {
  if (kind_of(archive) != readers::Kind::qjson) return {};
  const Streams s = unpacked(archive);
  // The columns of the records when they are read, else the stored columns'.
  const std::vector<std::string> names = footer_of(readers::Kind::qjson, s).names;
  return names.empty() ? qjson::column_names(qjson::parse_meta(s.meta), s.paths) : names;
}

std::optional<PageRecords> verbatim_records(std::string_view archive) {
  const std::optional<readers::Kind> kind = kind_of(archive);
  if (!kind) return std::nullopt;
  const Streams s = unpacked(archive);
  const readers::Footer f = footer_of(*kind, s);
  const auto& records = f.records;
  if (!records) return std::nullopt;
  PageRecords out;
  out.unread = records->unread;
  const bool header = *kind == readers::Kind::qcolumnar && f.cells.header;
  for (const uint64_t k : records->absorbed)
    if (!(header && k == 0)) out.absorbed.push_back(header ? k - 1 : k);
  // The page's columns: the records' (Footer::names), or the stored ones.
  const size_t width = f.names.empty() ? records->width : f.names.size();
  const size_t nstored = records->width - records->extra.size();
  if (!f.stored.empty() || width > nstored)
    for (size_t c = 0; c < width; ++c) {
      const size_t at = f.stored.empty() ? c : f.stored[c];
      out.stored.push_back(at < nstored ? static_cast<int64_t>(at) : -1);
    }
  std::string scratch;
  for (size_t k = 0; k < records->size(); ++k) {
    std::vector<std::string>& row = out.rows.emplace_back();
    for (size_t c = 0; c < width; ++c) {
      const std::string_view cell = records->cell(k, f.stored.empty() ? c : f.stored[c]);
      row.emplace_back(records->json ? json::json_value(cell, scratch) : cell);
    }
  }
  return out;
}

bool ndjson_archive(std::string_view archive) { return kind_of(archive) == readers::Kind::qjson; }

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
    if (cells.csv_values && !cells.quotes) return PageGap::plain_split;
  }
  for (const qcolumnar::IndexEntry& e : readers::parse_footer(*kind, s.meta, s.index).entries)
    if (e.off >= s.blocks.size() || static_cast<uint8_t>(s.blocks[static_cast<size_t>(e.off)]) != qcolumnar::B_BLK_ZSTD)
      return PageGap::xz_blocks;
  return std::nullopt;
}

}  // namespace qz7::page

#include "apps/page/archive_fields.h"

#include "codecs/json_common/json_values.h"
#include "codecs/qjson/layout.h"
#include "framework/container/directory.h"
#include "framework/container/directory_check.h"
#include "framework/container/integrity.h"
#include "framework/container/format.h"
#include "readers/common/footer.h"

namespace qz7::page {

std::vector<std::string> ndjson_field_names(std::string_view archive) {
  namespace c = qz7::container;
  const int qjson_id = c::domain_named("qjson")->id;
  if (archive.size() < 5 || archive.substr(0, 4) != c::MAGIC || static_cast<uint8_t>(archive[4]) != qjson_id)
    return {};
  std::string meta, paths;
  c::check_directory(c::split_integrity(archive).core);
  c::unpack_each(archive, 5, c::MAX_BACKEND_OUT, [&](std::string_view name, std::string&& data) {
    if (name == "meta") meta = std::move(data);
    if (name == "paths") paths = std::move(data);
  });
  return qjson::column_names(qjson::parse_meta(meta), paths);
}

std::optional<PageRecords> verbatim_records(std::string_view archive) {
  namespace c = qz7::container;
  if (archive.size() < 5 || archive.substr(0, 4) != c::MAGIC) return std::nullopt;
  const int id = static_cast<uint8_t>(archive[4]);
  readers::Kind kind;
  if (id == c::domain_named("qjson")->id) {
    kind = readers::Kind::qjson;
  } else if (id == c::domain_named("qcolumnar")->id) {
    kind = readers::Kind::qcolumnar;
  } else {
    return std::nullopt;
  }
  std::string meta, verbatim, row_modes, index, blocks;
  c::check_directory(c::split_integrity(archive).core);
  c::unpack_each(archive, 5, c::MAX_BACKEND_OUT, [&](std::string_view name, std::string&& data) {
    if (name == "meta") meta = std::move(data);
    if (name == "verbatim") verbatim = std::move(data);
    if (name == "row_modes") row_modes = std::move(data);
    if (name == "index") index = std::move(data);
    if (name == "blocks") blocks = std::move(data);
  });
  const readers::BlockBytes block = readers::blocks_in(blocks);
  const auto records = readers::read_records(kind, meta, verbatim, row_modes, index, &block);
  if (!records) return std::nullopt;
  PageRecords out;
  out.unread = records->unread;
  const bool header = kind == readers::Kind::qcolumnar && qcolumnar::parse_meta(meta).cells.header;
  for (const uint64_t k : records->absorbed)
    if (!(header && k == 0)) out.absorbed.push_back(header ? k - 1 : k);
  std::string scratch;
  for (size_t k = 0; k < records->size(); ++k) {
    std::vector<std::string>& row = out.rows.emplace_back();
    for (size_t col = 0; col < records->width; ++col) {
      const std::string_view cell = records->cells[k * records->width + col];
      row.emplace_back(records->json ? json::json_value(cell, scratch) : cell);
    }
  }
  return out;
}

}  // namespace qz7::page

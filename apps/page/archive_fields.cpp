#include "apps/page/archive_fields.h"

#include "codecs/qjson/layout.h"
#include "framework/container/directory.h"
#include "framework/container/directory_check.h"
#include "framework/container/integrity.h"
#include "framework/container/format.h"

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

}  // namespace qz7::page

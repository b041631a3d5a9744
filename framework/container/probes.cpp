#include "probes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "framework/container/format.h"

namespace qz7::container {

std::optional<int> file_codec_id(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char head[5];
  size_t got = 0;
  bool failed = false;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (failed || got < sizeof head) return std::nullopt;
  const std::string_view magic(head, 4);
  if (magic != MAGIC && magic != MAGIC_STREAM) return std::nullopt;
  return static_cast<uint8_t>(head[4]);
}

bool is_queryable_id(std::optional<int> id) { return id && (*id == 7 || *id == 8); }

bool is_table_id(std::optional<int> id) { return id && (*id == 4 || *id == 7); }

std::string not_queryable_message(std::string_view base_name, std::optional<int> id) {
  std::string out(base_name);
  if (id && *id == BUNDLE_ID) {
    out +=
        " is a bundle of files. To search the PDFs/Word docs inside it, export a quorvane-database (.html) "
        "from it (Quorvane DB tab / 'qz7 page'). To get the original files back, use 'decompress'.";
  } else {
    out +=
        " can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a queryable "
        "(qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to restore the "
        "originals, or export a quorvane-database to full-text search documents.";
  }
  return out;
}

}  // namespace qz7::container

#include "readers/memory/py_file_schema.h"

#include <optional>
#include <string>

#include "framework/container/py_container.h"
#include "framework/inspect/file_directory.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"
#include "readers/common/checks.h"
#include "readers/common/py_readers.h"

namespace qz7::readers::py {

namespace {

// The kind of the queryable file at path (its file-system path in p), told by its
// first bytes as the in-memory reader tells it: NotQueryable for any other file.
Kind kind_of_file(py::module_& self, py::handle path, const std::string& p) {
  std::string head;
  {
    py::gil_scoped_release nogil;
    head = read_file_prefix(p, 5);
  }
  return queryable_kind(self.attr("CODEC_ID"), head, path);
}

// The "blocks" payload of the file at p, read whole; nullopt when it has none.
std::optional<std::string> blocks_of_file(const std::string& p, uint64_t ceiling) {
  std::optional<std::string> blocks;
  inspect::unpack_file_each(
      p, 5, ceiling, [](std::string_view name) { return name != "blocks"; },
      [&](inspect::FileStream&& s) {
        if (s.name == "blocks" && s.data) blocks = std::move(*s.data);
      });
  return blocks;
}

}  // namespace

py::dict schema_of_file(py::handle path) {
  py::module_ self = py::module_::import("qz7reader");
  const std::string p = qz7::py::fs_path(path);
  const Kind k = kind_of_file(self, path, p);

  py::dict streams;
  std::optional<uint64_t> blocks_len;
  const uint64_t ceiling = qz7::py::backend_ceiling();
  {
    py::gil_scoped_release nogil;
    {
      // What the directory names is read only once it is checked.
      const InputFile file(p);
      checked_directory(file, file.size(), k, p);
    }
    inspect::unpack_file_each(
        p, 5, ceiling, [](std::string_view name) { return name == "blocks"; },
        [&](inspect::FileStream&& s) {
          py::gil_scoped_acquire gil;
          py::object key = py::reinterpret_steal<py::object>(
              PyUnicode_DecodeUTF8(s.name.data(), static_cast<Py_ssize_t>(s.name.size()), "strict"));
          if (!key) throw py::error_already_set();
          if (s.name == "blocks") blocks_len = s.size;
          // A skipped blocks payload still takes its place in the mapping.
          py::bytes value = s.data ? qz7::py::to_bytes(*s.data) : py::bytes();
          if (PyDict_SetItem(streams.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
        });
  }
  // A table's records stored verbatim may take structured lines too (a line break in a
  // record's first or last field): those lines are read from the blocks, which only a
  // table with both kinds of lines reads here.
  py::object verbatim = bytes_stream(streams, "verbatim"), row_modes = bytes_stream(streams, "row_modes");
  if (k == Kind::qcolumnar && verbatim && PyBytes_GET_SIZE(verbatim.ptr()) > 0 && row_modes &&
      bytes_view(row_modes).find('\x01') != std::string_view::npos) {
    std::optional<std::string> blocks;
    {
      py::gil_scoped_release nogil;
      blocks = blocks_of_file(p, ceiling);
    }
    if (blocks) streams["blocks"] = qz7::py::to_bytes(*blocks);
  }
  py::object codec = codec_for(self, k);
  py::object meta = codec.attr("_parse_meta")(required_stream(streams, "meta"));
  codec.attr("_parse_index")(required_stream(streams, "index"), meta);
  // NDJSON records: their columns, the blocks read only when a stored column must be
  // (a key that holds an object in some records).
  std::optional<Footer> footer;
  py::object template_stream = bytes_stream(streams, "template");
  if (k == Kind::qjson && verbatim && row_modes) {
    const std::string_view m = bytes_view(required_stream(streams, "meta")),
                           index = bytes_view(required_stream(streams, "index"));
    const std::string_view t = template_stream ? bytes_view(template_stream) : std::string_view();
    const uint64_t max_out = max_block_out();
    py::gil_scoped_release nogil;
    std::optional<std::string> blocks;
    const BlockBytes block = [&](const IndexEntry& e) {
      if (!blocks) blocks = blocks_of_file(p, ceiling).value_or(std::string());
      return blocks_in(*blocks)(e);
    };
    footer = parse_footer(k, m, index, bytes_view(verbatim), bytes_view(row_modes), &block, max_out, t);
  }
  return schema_dict(k, meta, blocks_len, codec, streams, footer ? &*footer : nullptr);
}

py::dict unchecked_parts_of_file(py::handle path) {
  py::module_ self = py::module_::import("qz7reader");
  const std::string p = qz7::py::fs_path(path);
  const Kind k = kind_of_file(self, path, p);
  const uint64_t ceiling = qz7::py::backend_ceiling();
  UncheckedParts parts;
  {
    py::gil_scoped_release nogil;
    const InputFile file(p);
    parts = unchecked_parts(file, k, ceiling, p);
  }
  py::dict out;
  out["blocks"] = py::int_(parts.blocks);
  out["unchecked_blocks"] = py::int_(parts.unchecked_blocks);
  out["directory"] = py::bool_(parts.directory);
  py::list names;
  for (const std::string& name : parts.streams) names.append(qz7::py::utf8_str(name));
  out["streams"] = names;
  return out;
}

}  // namespace qz7::readers::py

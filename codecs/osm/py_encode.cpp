/*
 * Encodes one OSM file for a Python codec object: the bytes are read, cut into lines and scanned
 * for elements, the scan's keys and roles get vocabulary positions, and a writer passed in by the
 * caller lays out the streams. The vocabularies come from counters held on the object, so keys
 * counted in earlier calls stay in them. Ranking therefore has to come between scan and write, and
 * it needs the GIL, which the pure C++ steps around it release.
 */
#include "py_encode.h"

#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_dict.h"
#include "framework/support/file_io.h"
#include "framework/support/lines.h"

namespace qz7::osm::py {
namespace {

py::str text(std::string_view utf8) {
  PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Adds the local counts to counter, then ranks the counter's keys. Returns the
// vocabulary block and fills ids (local id -> vocabulary position).
std::string rank(py::handle self, const char* counter_name, const char* list_name, const char* dict_name,
                 const CountedTexts& local, std::vector<uint32_t>& ids) {
  // If the counter held name 5 and this input has highway 3 (local id 0) and name 1 (local id 1),
  // the ranking is name 6, highway 3, and ids becomes [1, 0].
  py::dict counts;
  py::dict local_id;
  for (size_t i = 0; i < local.items().size(); ++i) {
    py::str key = text(local.items()[i]);
    counts[key] = py::int_(local.counts()[i]);
    local_id[key] = py::int_(i);
  }
  py::object counter = self.attr(counter_name);
  counter.attr("update")(counts);
  py::list ranked = counter.attr("most_common")();
  py::list vocab;
  py::dict positions;
  ids.assign(local.items().size(), 0);
  for (py::handle pair : ranked) {
    py::object key = pair[py::int_(0)];
    const size_t position = vocab.size();
    // A key absent from local_id was counted by an earlier input; it still takes a position but
    // fills no id. A null result can also be a lookup error, hence the PyErr_Occurred test.
    if (PyObject* id = PyDict_GetItemWithError(local_id.ptr(), key.ptr())) {
      ids[PyLong_AsSize_t(id)] = static_cast<uint32_t>(position);
    } else if (PyErr_Occurred()) {
      throw py::error_already_set();
    }
    vocab.append(key);
    positions[key] = py::int_(position);
  }
  self.attr(list_name) = vocab;
  self.attr(dict_name) = positions;
  py::bytes block = py::module_::import("qz7_core").attr("encode_vocab")(vocab);
  return std::string(block);
}

}  // namespace

py::tuple encode_document(py::handle self, py::handle input_path, py::handle max_lines, StreamWriter write) {
  const std::string path = qz7::py::fs_path(input_path);
  std::string raw;
  {
    py::gil_scoped_release nogil;
    raw = read_file(path);  // any bytes: lines that are not UTF-8 are kept verbatim
  }
  const std::optional<int64_t> limit = qz7::py::slice_bound(max_lines);

  Lines lines;
  std::string covered;
  ElementScan scan;
  {
    py::gil_scoped_release nogil;
    lines = split_lines(raw);
    apply_max_lines(lines.lines, limit);
    if (limit) covered = covered_bytes(lines.lines, lines.trailing_nl);
    scan = scan_elements(lines.lines);
  }

  VocabularyIds vocab;
  vocab.tag_keys_block = rank(self, "tag_key_counter", "_tag_keys", "_tag_key_dict", scan.keys, vocab.key_ids);
  vocab.roles_block = rank(self, "role_counter", "_roles", "_role_dict", scan.roles, vocab.role_ids);

  StreamSet streams;
  Stats counts;
  {
    py::gil_scoped_release nogil;
    streams = write(scan, vocab, lines.trailing_nl);
    counts = block_counts(scan);
  }
  // Tests that a limit is present, not its value, so a limit of 0 also returns covered.
  const std::string& represented = limit ? covered : raw;
  return py::make_tuple(qz7::py::to_dict(streams), qz7::py::to_dict(counts), py::bytes(represented));
}

}  // namespace qz7::osm::py
